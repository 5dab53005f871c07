// The application's configuration, compiled in: identity, the main window, the plugins' settings.
// Nothing is read from a file at run time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/json.hpp"

namespace quorvane::config {

struct Rgba {
  std::uint8_t r, g, b, a;
};

struct WindowConfig {
  std::string label;
  bool create_at_start = true;
  std::string url;  // a path inside the embedded web files
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::optional<int> max_width, max_height;
  bool visible = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
  Rgba background{0x17, 0x14, 0x2A, 0xFF};
  bool drag_drop = true;
  bool zoom_hotkeys = false;
};

struct SemVer {
  int major = 0, minor = 0, patch = 0;
};

struct AppConfig {
  std::string product_name;
  std::string version;  // configuration text
  SemVer package_version;
  std::string identifier;
  std::string package_name;
  std::string package_authors;
  std::string package_description;
  std::string internal_name;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<WindowConfig> windows;
  std::optional<std::string> content_security_policy;
  json plugins;  // plugin name -> its settings
  std::vector<std::string> icons;

  const WindowConfig* window(const std::string& label) const;
  std::vector<std::string> deep_link_schemes() const;
};

// Builds the configuration; fails only where a fixed text does not parse.
AppConfig build_config();

// The application's version text ("0.8.61").
const char* version_text();

inline constexpr const char* kIdentifier = "local.quorvane.desktop";
inline constexpr const char* kProductName = "Quorvane";

}  // namespace quorvane::config
