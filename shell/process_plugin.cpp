// The restart operation; kept apart from the restart itself so that builds without a shell.
#include <cstdio>

#include "shell/process.hpp"
#include "base/log.hpp"

namespace quorvane::shell::process {

Result<void> ProcessPlugin::initialize(App& app) {
  app.add_operation("process.restart", [this](App& app, Window&, const json&, std::function<void(Result<json>)>& reply) {
    // On the next turn of the loop: the shut-down may destroy the very page whose call this is.
    app.post_main([this, &app, reply] {
      auto failed = restart(restart_arguments(app.arguments()), before_restart);
      log_line(failed.error());
      reply(fail(failed.error()));
    });
  });
  return {};
}

}  // namespace quorvane::shell::process
