/*
 * Two start-up helpers: one queues the raising of the main window on the main thread, the other
 * switches off the autostart entry and reports the hidden-start flag.
 */
#include "src/meeting_watch.hpp"

#include <algorithm>

#include "shell/app.hpp"
#include "shell/autostart.hpp"

namespace quorvane::meeting_watch {

void show_main(shell::App& app) {
  app.post_main([&app] {
    // With no window labelled "main", the posted job does nothing.
    if (auto* main = app.window("main")) {
      main->unminimize();
      main->show();
      main->focus();
    }
  });
}

bool remove_login_item(shell::App& app) {
  const auto& args = app.arguments();
  bool hidden = std::find(args.begin(), args.end(), "--hidden") != args.end();
  // A missing plugin or an unknown state leaves the entry as it is.
  if (auto* autostart = app.plugin<shell::Autostart>())
    if (auto enabled = autostart->is_enabled(); enabled && *enabled) (void)autostart->disable();
  return hidden;
}

}  // namespace quorvane::meeting_watch
