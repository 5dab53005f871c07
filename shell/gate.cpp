/*
 * Decides whether a page call passes. check_operation consults per-operation deny and allow
 * entries, matched by origin and window label. check_command lets only local pages run the
 * program's own commands.
 */
#include "shell/gate.hpp"

#include <fnmatch.h>

namespace quorvane::shell {

namespace {

bool matches(const GrantEntry& entry, const std::string& label, Origin origin) {
  if (entry.origin != origin) return false;
  for (auto& pattern : entry.windows)
    if (fnmatch(pattern.c_str(), label.c_str(), 0) == 0) return true;
  return false;
}

}  // namespace

std::string refusal_text(const std::string& full_name) { return "Command " + full_name + " not allowed by ACL"; }

Result<void> check_operation(const PermissionTable& table, const std::string& full_name,
                             const std::string& window_label, Origin origin) {
  // A deny entry with the same origin refuses the call whatever the window.
  if (auto denied = table.denied.find(full_name); denied != table.denied.end())
    for (auto& e : denied->second)
      if (e.origin == origin) return fail(refusal_text(full_name));
  auto allowed = table.allowed.find(full_name);
  // An operation with no allow entries at all is refused.
  if (allowed == table.allowed.end()) return fail(refusal_text(full_name));
  for (auto& e : allowed->second)
    if (matches(e, window_label, origin)) return {};
  return fail(refusal_text(full_name));
}

Result<void> check_command(const std::string& command, Origin origin) {
  if (origin == Origin::Local) return {};
  return fail(refusal_text(command));
}

}  // namespace quorvane::shell
