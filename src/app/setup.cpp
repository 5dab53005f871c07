#include "src/app/setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "src/app/app_links.hpp"
#include "src/app/main_zoom.hpp"
#include "src/capture/meeting_watch.hpp"
#include "src/app/microphone_reset.hpp"
#include "src/app/shutdown.hpp"
#include "src/live/translation_style.hpp"

namespace quorvane {

namespace {

[[noreturn]] void end_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

// The subsystems start here one line each, in this fixed order; a subsystem not built yet has its
// line added in its place when it lands:
//   after app_links::start: remove_retired_tts_model, remove_retired_diarization_model;
//   the island window (its failure is the hook's only error, fatal) where `fault` stands;
//   after it: browser_bridge::start, just before translation_style::load.
shell::SetupHook setup_hook(std::function<Result<void>(shell::App&)> fault) {
  return [fault](shell::App& app) -> Result<void> {
    app_links::start(app);
    reset_microphone_after_update(app);
    if (fault) QV_CHECK(fault(app));
    translation_style::load(app);
    meeting_watch::start(app);
    if (meeting_watch::remove_login_item(app)) end_now(0);
    meeting_watch::show_main(app);
    app.post_main([&app] { zoom_main_window(app); });  // after the posted show requests
    return {};
  };
}

shell::WindowEventHandler window_event_handler() {
  return [](shell::App& app, shell::Window& window, const shell::WindowEvent& event) {
    if (window.label() != "main") return;
    auto set_zoom = [&window](double factor) { (void)window.set_zoom(factor); };
    switch (event.kind) {
      case shell::WindowEvent::Resized: {
        if (!window.web_view()) return;
        auto scale = window.scale_factor();
        apply_zoom_rule(event.width, scale ? *scale : 1.0, set_zoom);
        break;
      }
      case shell::WindowEvent::ScaleFactorChanged:
        if (!window.web_view()) return;
        apply_zoom_rule(event.width, event.scale_factor, set_zoom);
        break;
      case shell::WindowEvent::Destroyed:
        shutdown::shut_down(app);
        break;
      default:
        break;
    }
  };
}

}  // namespace quorvane
