// The setup hook (run once the configured windows exist) and the window-event handler.
#pragma once
#include <functional>

#include "shell/app.hpp"

namespace quorvane {

shell::SetupHook setup_hook(std::function<Result<void>(shell::App&)> fault);
shell::WindowEventHandler window_event_handler();

}  // namespace quorvane
