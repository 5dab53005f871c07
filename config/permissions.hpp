// Page permissions: which of the shell's own operations the pages may call. Fixed when the program
// is built; the program's own commands pass for local pages and never for remote ones.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "shell/result.hpp"

namespace quorvane::config {

enum class Origin { Local, Remote };

struct GrantEntry {
  Origin origin = Origin::Local;
  std::vector<std::string> windows;  // glob patterns over the window label
};

struct PermissionTable {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
};

const PermissionTable& permissions();

// The refusal text names the call in full.
std::string refusal_text(const std::string& full_name);

// A shell operation ("window.is_focused"): allowed only through a matching entry.
Result<void> check_operation(const std::string& full_name, const std::string& window_label, Origin origin);
// One of the program's own commands.
Result<void> check_command(const std::string& command, Origin origin);

}  // namespace quorvane::config
