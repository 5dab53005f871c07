// Starting outside programs (xdg-open, settings panels) that the program never waits for.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "shell/result.hpp"

namespace quorvane::platform {

// Starts argv[0], found through PATH, with exactly the given arguments and no shell. The child
// inherits standard input, output and error and nothing else, with default signal handling.
// A watch of its own reaps it on the main loop when it ends: never a wait for any child, which
// would take the speech worker's exit status from its owner. The error is the system error text.
Result<pid_t> spawn_watched(const std::vector<std::string>& argv);

}  // namespace quorvane::platform
