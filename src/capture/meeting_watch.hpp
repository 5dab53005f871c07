// The meeting-app watcher (which application has been recording for five looks in a row) and the
// start-up duties around the main window.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/router.hpp"
#include "src/capture/app_audio.hpp"

namespace quorvane::shell {
class App;
}

namespace quorvane::meeting_watch {

// Sound recorders and meters: they record, but never for a meeting.
extern const std::vector<std::string> kNeverMeeting;

struct NoChange {};
using Seen = std::variant<NoChange, std::optional<app_audio::AudioApp>>;

struct Watch {
  std::optional<app_audio::AudioApp> candidate;
  std::uint32_t seen_count = 0;
  std::optional<app_audio::AudioApp> current;
  Seen see(const std::optional<app_audio::AudioApp>& sighting);
};

// The first recording application (by name) not on the never-a-meeting list.
std::optional<app_audio::AudioApp> sighting(const std::vector<app_audio::AudioApp>& recording);

// Starts the watcher thread; called once by the setup hook.
void start(shell::App& app);
// The watcher's loop body for one look, exposed for tests: `emit` receives each announcement.
void look(Watch& watch, const std::function<std::vector<app_audio::AudioApp>()>& recording,
          const std::function<void(const std::optional<app_audio::AudioApp>&)>& emit);
void set_look_interval_ms(unsigned ms);

std::optional<app_audio::AudioApp> meeting_app();
void set_watching(bool enabled);

// Unminimizes, shows and focuses the window labelled "main", ignoring each request's failure;
// posts to the main thread, so any thread may call it.
void show_main(shell::App& app);

// Switches the launch-at-login entry off when it is on (failures ignored) and answers whether the
// process was started with "--hidden", the entry's argument.
bool remove_login_item(shell::App& app);

// `audio_apps`, `meeting_app`, `set_meeting_watch`.
std::vector<shell::Command> commands();

}  // namespace quorvane::meeting_watch
