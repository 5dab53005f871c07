// The page-permission gate: which calls a page may make. The program's own commands pass for our
// own pages and never for remote ones; shell operations pass only through a matching grant.
#pragma once
#include <string>

#include "base/result.hpp"
#include "shell/config.hpp"

namespace quorvane::shell {

// The refusal text names the call in full.
std::string refusal_text(const std::string& full_name);

// A shell operation ("window.is_focused"): allowed only through a matching entry.
Result<void> check_operation(const PermissionTable& table, const std::string& full_name,
                             const std::string& window_label, Origin origin);
// One of the program's own commands.
Result<void> check_command(const std::string& command, Origin origin);

}  // namespace quorvane::shell
