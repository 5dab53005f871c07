/*
 * Builds the full command list by moving each module's commands, module by module, into one
 * vector.
 */
#include "src/command_table.hpp"
#include "src/account.hpp"
#include "src/worker.hpp"
#include "src/app_links.hpp"
#include "src/capture.hpp"
#include "src/loopback.hpp"
#include "src/meeting_watch.hpp"
#include "src/playback.hpp"
#include "src/desktop.hpp"
#include "src/exports.hpp"
#include "src/note_store.hpp"

namespace quorvane {

std::vector<shell::Command> command_table() {
  std::vector<shell::Command> table;
  // Each command is moved out of its module's vector, so the table keeps the order of the calls
  // below.
  auto add = [&](std::vector<shell::Command> commands) {
    for (auto& c : commands) table.push_back(std::move(c));
  };
  // One line per module, in subsystem order.
  add(note_store::commands());
  add(desktop::commands());
  add(exports::commands());
  add(app_links::commands());
  add(account::commands());
  add(worker::commands());
  add(capture::commands());
  add(loopback::commands());
  add(meeting_watch::commands());
  add(playback::commands());
  (void)add;
  return table;
}

}  // namespace quorvane
