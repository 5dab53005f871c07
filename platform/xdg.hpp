// The XDG base folders of the user: where per-user data and caches go.
#pragma once
#include <filesystem>

#include "base/result.hpp"

namespace quorvane::platform {

inline constexpr const char* kUnknownPath = "unknown path";

// $XDG_DATA_HOME when it holds an absolute path, else $HOME/.local/share; fails without a HOME.
Result<std::filesystem::path> data_home();
// $XDG_CACHE_HOME when it holds an absolute path, else $HOME/.cache.
Result<std::filesystem::path> cache_home();

}  // namespace quorvane::platform
