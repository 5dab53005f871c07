/*
 * Builds the single command list that is handed to the router. Each module's commands() result is
 * moved into one vector, in the order of the add calls below, so the position of a command in the
 * table follows the line of its module.
 */
#include "src/app/command_table.hpp"
#include "src/account/account.hpp"
#include "src/speech/worker.hpp"
#include "src/app/app_links.hpp"
#include "src/capture/capture.hpp"
#include "src/capture/excluded_apps.hpp"
#include "src/capture/meeting_watch.hpp"
#include "src/speech/playback.hpp"
#include "src/app/desktop.hpp"
#include "src/app/exports.hpp"
#include "src/notes/note_store.hpp"
#include "src/sync/note_sync.hpp"
#include "src/ai/note_chat.hpp"
#include "src/ai/summary.hpp"
#include "src/ai/writer.hpp"
#include "src/filejobs/audio_file.hpp"
#include "src/filejobs/file_job.hpp"
#include "src/filejobs/link_audio.hpp"
#include "src/filejobs/local_video.hpp"
#include "src/filejobs/upload.hpp"
#include "src/filejobs/video_part.hpp"
#include "src/live/translate_text.hpp"
#include "src/live/translation_style.hpp"

namespace quorvane {

std::vector<shell::Command> command_table() {
  std::vector<shell::Command> table;
  // add takes each module's list by value and moves every element into the table, so the commands
  // are moved rather than copied.
  auto add = [&](std::vector<shell::Command> commands) {
    for (auto& c : commands) table.push_back(std::move(c));
  };
  // One line per module, in subsystem order.
  add(note_store::commands());
  add(note_sync::commands());
  add(desktop::commands());
  add(exports::commands());
  add(app_links::commands());
  add(account::commands());
  add(worker::commands());
  add(capture::commands());
  add(excluded_apps::commands());
  add(meeting_watch::commands());
  add(playback::commands());
  add(ai::commands());
  add(note_chat::commands());
  add(writer::commands());
  // The file_job module contributes four separate groups: client, upload and picking here, then
  // clip after the link and local video modules.
  add(file_job::client_commands());
  add(file_job::upload_commands());
  add(file_job::picking_commands());
  add(link_audio::commands());
  add(local_video::commands());
  add(file_job::clip_commands());
  add(translation_style::commands());
  add(text_translation::commands());
  (void)add;
  return table;
}

}  // namespace quorvane
