// The command table: every command the pages can call, as one list. A module adds its commands
// with one line in command_table.cpp; a command whose module is not built is absent.
#pragma once
#include <vector>

#include "shell/router.hpp"

namespace quorvane {

std::vector<shell::Command> command_table();

}  // namespace quorvane
