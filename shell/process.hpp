// Restarting the application: the main window's shut-down runs first, then the process replaces
// itself with the executable now on disk (a freshly installed update included), keeping its
// command line. Served to the pages as "process.restart".
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "base/result.hpp"

namespace quorvane::shell::process {

// The command line of the restarted process: the original one without the login-item flag and
// without deep links, which the running process has handled already.
std::vector<std::string> restart_arguments(const std::vector<std::string>& arguments);

// Runs `before` (when set), then executes the program at the path this process was started from
// (layout::started_executable) with `arguments` (the program name first): after an update that is
// the new program, where /proc/self/exe would name the old one that the update moved away.
// Returns only when the execution failed.
Result<void> restart(const std::vector<std::string>& arguments, const std::function<void()>& before);

class ProcessPlugin : public Plugin {
 public:
  std::string name() const override { return "process"; }
  Result<void> initialize(App& app) override;

  // Set by start-up: the main window's shut-down (stops recordings and the speech worker).
  std::function<void()> before_restart;
};

}  // namespace quorvane::shell::process
