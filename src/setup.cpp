/*
 * Setup hook runs the optional fault callback, returning its failure before
 * meeting_watch::show_main; the window event handler ignores every event.
 */
#include "src/setup.hpp"

#include "src/meeting_watch.hpp"

namespace quorvane {

shell::SetupHook setup_hook(std::function<Result<void>(shell::App&)> fault) {
  return [fault](shell::App& app) -> Result<void> {
    if (fault) QV_CHECK(fault(app));
    meeting_watch::show_main(app);
    return {};
  };
}

shell::WindowEventHandler window_event_handler() {
  return [](shell::App&, shell::Window&, const shell::WindowEvent&) {};
}

}  // namespace quorvane
