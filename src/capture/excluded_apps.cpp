/*
 * Registers `set_excluded_apps`, which passes the page's list of application texts to the loopback
 * layer and answers null.
 */
#include "src/capture/excluded_apps.hpp"

#include "audio_io/loopback.hpp"

namespace quorvane::excluded_apps {

std::vector<shell::Command> commands() {
  return {shell::sync_command("set_excluded_apps", {shell::text_list("apps")}, [](shell::Invocation& inv) -> Result<json> {
    loopback::set_excluded_apps(inv.args.text_list("apps"));
    return json(nullptr);
  })};
}

}  // namespace quorvane::excluded_apps
