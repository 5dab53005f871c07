/*
 * Computes the per-user data and cache folders from the XDG base directories, the resource folder
 * beside the started executable, and the project root that holds the speech worker script.
 * project_root gathers three candidates (the environment variable, a checkout chosen by
 * checkout_for, and resource_dir) and passes them to project_root_from, which answers the first
 * one holding asr/server.py.
 */
#include "src/app/app_folders.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/identity.hpp"
#include "platform/xdg.hpp"
#include "shell/layout.hpp"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

bool holds_worker_script(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / "asr" / "server.py", ec);  // follows links; a folder counts too
}

}  // namespace

Result<fs::path> app_data() {
  QV_TRY(base, platform::data_home());
  return base / kAppIdentifier;
}

Result<fs::path> app_cache() {
  QV_TRY(base, platform::cache_home());
  return base / kAppIdentifier;
}

Result<fs::path> resource_dir() {
  const fs::path& exe = shell::layout::started_executable();
  if (exe.empty()) return fail(platform::kUnknownPath);
  return shell::layout::resource_dir_of(exe);
}

fs::path checkout_for(const fs::path& executable, const fs::path& source_root) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(source_root, ec);
  // A source root that cannot be canonicalized, or an empty path on either side, means no checkout
  // is offered.
  if (ec || root.empty() || executable.empty()) return {};
  fs::path rest = executable.lexically_relative(root);
  // An executable outside the root gives a relative path that starts with "..": for example
  // /opt/qv/bin/qv against /opt/src gives "../qv/bin/qv", so no checkout is offered.
  if (rest.empty() || *rest.begin() == "..") return {};
  return source_root;
}

Result<fs::path> project_root_from(const char* env_root, const fs::path& checkout, const Result<fs::path>& resources) {
  if (env_root && holds_worker_script(env_root)) return fs::path(env_root);
  if (!checkout.empty() && holds_worker_script(checkout)) return checkout;
  // A failed resource lookup is answered with its own error rather than kNoWorkerResources.
  if (!resources) return resources;
  if (holds_worker_script(*resources)) return *resources;
  if (holds_worker_script(*resources / "_up_")) return *resources / "_up_";
  return fail(kNoWorkerResources);
}

Result<fs::path> project_root() {
  return project_root_from(std::getenv("QUORVANE_PROJECT_ROOT"),
                           checkout_for(shell::layout::started_executable(), QUORVANE_SOURCE_ROOT), resource_dir());
}

}  // namespace quorvane
