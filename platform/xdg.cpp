/*
 * Finds the user's XDG data and cache folders. The variable is used only when set, non-empty and
 * absolute. Otherwise HOME plus the fallback is used: HOME=/home/u gives /home/u/.cache. Without
 * HOME, both fail with kUnknownPath.
 */
#include "platform/xdg.hpp"

#include <cstdlib>

namespace quorvane::platform {

namespace fs = std::filesystem;

namespace {

Result<fs::path> xdg_base(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && *value && fs::path(value).is_absolute())
    return fs::path(value);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail(kUnknownPath);
  return fs::path(home) / fallback;
}

}  // namespace

Result<fs::path> data_home() { return xdg_base("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> cache_home() { return xdg_base("XDG_CACHE_HOME", ".cache"); }

}  // namespace quorvane::platform
