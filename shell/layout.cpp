/*
 * Finds the running executable once and derives the resource folder and the worker path from it.
 */
#include "shell/layout.hpp"

#include <climits>
#include <cstdlib>
#include <system_error>

namespace quorvane::shell::layout {

namespace fs = std::filesystem;

namespace {

fs::path resolve_executable() {
  char buffer[PATH_MAX];
  // realpath resolves every link, and read_symlink is the fallback. An empty path means both
  // failed.
  if (::realpath("/proc/self/exe", buffer)) return fs::path(buffer);
  std::error_code ec;
  fs::path link = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : link;
}

}  // namespace

const fs::path& started_executable() {
  // A function-local static, so resolution happens once even when called from several threads.
  static const fs::path path = resolve_executable();
  return path;
}

// Resolved while the process starts, before anything could have replaced the file.
[[maybe_unused]] static const fs::path& kResolvedAtStart = started_executable();

fs::path resource_dir_of(const fs::path& executable) {
  // For example, /opt/q/bin/quorvane gives /opt/q/share/quorvane.
  return executable.parent_path().parent_path() / "share" / "quorvane";
}

fs::path packaged_worker(const fs::path& root) { return root / kPackagedWorker; }

}  // namespace quorvane::shell::layout
