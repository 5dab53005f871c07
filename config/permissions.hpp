// Page permissions: which of the shell's own operations the pages may call. Fixed when the program
// is built; the program's own commands pass for local pages and never for remote ones.
#pragma once
#include <string>

#include "base/result.hpp"
#include "shell/config.hpp"
#include "shell/gate.hpp"

namespace quorvane::config {

using shell::GrantEntry;
using shell::Origin;
using shell::PermissionTable;

const PermissionTable& permissions();

// The shell's gate over this table.
Result<void> check_operation(const std::string& full_name, const std::string& window_label, Origin origin);
using shell::check_command;
using shell::refusal_text;

}  // namespace quorvane::config
