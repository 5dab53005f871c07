// The applications left out of system audio, as the page sets them.
#pragma once
#include <vector>

#include "shell/router.hpp"

namespace quorvane::excluded_apps {

std::vector<shell::Command> commands();

}  // namespace quorvane::excluded_apps
