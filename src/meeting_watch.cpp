#include "src/meeting_watch.hpp"

#include "shell/app.hpp"

namespace quorvane::meeting_watch {

void show_main(shell::App& app) {
  app.post_main([&app] {
    if (auto* main = app.window("main")) {
      main->unminimize();
      main->show();
      main->focus();
    }
  });
}

}  // namespace quorvane::meeting_watch
