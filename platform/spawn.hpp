// Starting outside programs (xdg-open, settings panels) that the program never waits for.
#pragma once
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvane::platform {

// What every child of ours starts with: no blocked signals and default handling of the ones this
// process ignores or lets GLib handle. Add the child's own file actions, then `close_others()`
// last, so only standard input, output and error reach it.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  void close_others();
};

// Starts argv[0], found through PATH, with exactly the given arguments and no shell. The child
// inherits standard input, output and error and nothing else, with default signal handling.
// A watch of its own reaps it on the main loop when it ends: never a wait for any child, which
// would take the speech worker's exit status from its owner. The error is the system error text.
Result<pid_t> spawn_watched(const std::vector<std::string>& argv);

}  // namespace quorvane::platform
