// Where the parts of the application lie, all found from the executable that was started:
//   <prefix>/bin/quorvane                      the executable
//   <prefix>/share/quorvane                    the resource folder, which holds asr/server.py and so
//                                              is the project root of an installed copy
//   <project root>/worker-dist/quorvane-worker/quorvane-worker   the speech worker
// The worker's launch and the updater both name the worker with `packaged_worker`, so an update
// replaces the very program that the next launch runs.
#pragma once
#include <filesystem>

namespace quorvane::shell::layout {

inline constexpr const char* kPackagedWorker = "worker-dist/quorvane-worker/quorvane-worker";

// The program this process was started from, resolved once as the process starts. An update
// later moves that file away and puts the new one at its path; /proc/self/exe then names the old,
// moved-away program, this path the new one. Empty when it could not be resolved.
const std::filesystem::path& started_executable();

// share/quorvane beside the folder of `executable`.
std::filesystem::path resource_dir_of(const std::filesystem::path& executable);

// The speech worker program under a project root.
std::filesystem::path packaged_worker(const std::filesystem::path& root);

}  // namespace quorvane::shell::layout
