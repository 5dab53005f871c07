// The application's configuration, compiled in: identity, the main window, the plugins' settings.
// Nothing is read from a file at run time.
#pragma once
#include "shell/config.hpp"

namespace quorvane::config {

using shell::AppConfig;
using shell::WindowConfig;

// Builds the configuration; fails only where a fixed text does not parse.
AppConfig build_config();

// The application's version text ("0.8.61").
const char* version_text();

inline constexpr const char* kProductName = "Quorvane";

}  // namespace quorvane::config
