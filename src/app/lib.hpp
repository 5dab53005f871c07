// Start-up: assembles the desktop application around the native core and runs it.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/router.hpp"

namespace quorvane {

// What a test build adds to start-up: commands of its own and faults at the fatal points.
struct StartupHooks {
  std::vector<shell::Command> extra_commands;
  std::function<Result<void>()> context_fault;  // fails the context creation
  std::function<Result<void>()> build_fault;    // fails the build, as a plugin that cannot start
  std::function<Result<void>(shell::App&)> setup_fault;
  std::function<void(shell::App&)> after_build;
  // The test build wraps some product commands to watch what they answer.
  std::function<void(std::vector<shell::Command>&)> adjust_commands;
  // Frame and connection sources the pages may reach besides our own scheme.
  shell::PageSources page_sources;
  // The window a WebDriver session may drive; the product leaves it empty and never allows automation.
  std::string automation_window;
};

// Never returns while the application runs; the process ends inside.
[[noreturn]] void run();
[[noreturn]] void run_with(const StartupHooks& hooks);

}  // namespace quorvane
