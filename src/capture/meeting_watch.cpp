/*
 * Tracks which application is recording. A detached thread looks at the recording applications
 * once per interval, skips the known recorders and meters, and passes each sighting to a `Watch`.
 * The `Watch` names an application only after five identical sightings in a row. Each change is
 * stored for `meeting_app()` before it is sent to the main window as "meeting-app". The same file
 * holds the start-up helpers for the main window and the login item, and the page's three
 * commands.
 */
#include "src/capture/meeting_watch.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "shell/app.hpp"
#include "shell/autostart.hpp"
#include "base/guarded.hpp"

namespace quorvane::meeting_watch {

const std::vector<std::string> kNeverMeeting = {
    "org.PulseAudio.pavucontrol", "pavucontrol", "pavucontrol-qt", "org.gnome.SoundRecorder",
    "gnome-sound-recorder", "org.gnome.Settings", "gnome-control-center", "org.kde.plasma-pa", "kmix",
    "org.kde.kmix", "audacity", "org.audacityteam.Audacity", "com.obsproject.Studio", "obs",
    "com.github.wwmm.easyeffects", "easyeffects", "parec", "parecord", "pw-record", "pw-cat", "arecord",
    "qpwgraph", "org.rncbc.qpwgraph", "helvum", "org.pipewire.Helvum", "cava", "pulsemeters",
};

namespace {
// When false, every look counts as seeing nothing, so a named meeting app is withdrawn on the next
// look.
std::atomic<bool> g_watching{true};
std::atomic<unsigned> g_interval_ms{3000};
Guarded<std::optional<app_audio::AudioApp>> g_call;

// The store happens before the emit in `look`, so a page that queries `meeting_app` after an
// announcement sees the same value.
void store_call(const std::optional<app_audio::AudioApp>& app) {
  auto held = g_call.lock();
  if (held) **held = app;
}
}  // namespace

// A sighting that differs from the candidate, including nullopt, restarts the count at 1 and
// clears `next`. For example, the same app on looks 1 to 5 counts 1 to 5 and is returned on the
// fifth look. Look 6 counts 6 and gives NoChange. One look at another app, or at none, returns
// nullopt at once.
Seen Watch::see(const std::optional<app_audio::AudioApp>& seen) {
  std::optional<app_audio::AudioApp> next;
  if (seen && candidate && *seen == *candidate) {
    ++seen_count;
    if (seen_count >= 5) next = *seen;
  } else {
    candidate = seen;
    seen_count = 1;
  }
  // Only a change is reported, so an app that stays seen is announced once, not on every look.
  if (next == current) return NoChange{};
  current = next;
  return next;
}

// Takes the first entry whose id is not on `kNeverMeeting`, in the order `recording` gives them.
std::optional<app_audio::AudioApp> sighting(const std::vector<app_audio::AudioApp>& recording) {
  for (const auto& a : recording)
    if (std::find(kNeverMeeting.begin(), kNeverMeeting.end(), a.id) == kNeverMeeting.end()) return a;
  return std::nullopt;
}

void look(Watch& watch, const std::function<std::vector<app_audio::AudioApp>()>& recording,
          const std::function<void(const std::optional<app_audio::AudioApp>&)>& emit) {
  std::optional<app_audio::AudioApp> seen;
  if (g_watching.load()) seen = sighting(recording());
  auto result = watch.see(seen);
  if (std::holds_alternative<NoChange>(result)) return;
  auto& now = std::get<1>(result);
  store_call(now);
  emit(now);
}

// Zero becomes 1 ms, so the watcher loop always sleeps between looks.
void set_look_interval_ms(unsigned ms) { g_interval_ms = ms ? ms : 1; }

void start(shell::App& app) {
  // Constructing `std::thread` throws when no thread can be started; the catch keeps start-up
  // going without a watcher.
  try {
    std::thread([&app] {
      Watch watch;
      for (;;) {
        // The thread sleeps before each look. At the default 3000 ms, a meeting app is therefore
        // first announced about 15 seconds after it starts recording.
        std::this_thread::sleep_for(std::chrono::milliseconds(g_interval_ms.load()));
        look(watch, app_audio::recording_apps, [&app](const std::optional<app_audio::AudioApp>& now) {
          // A withdrawn meeting app is sent as a null payload.
          app.emit_to("main", "meeting-app", now ? json(app_audio::to_json(*now)) : json(nullptr));
        });
      }
    }).detach();
  } catch (...) {
    // No watcher: meetings are not announced, everything else works.
  }
}

// If the lock does not yield the stored value, the answer is that no meeting app is known.
std::optional<app_audio::AudioApp> meeting_app() {
  auto held = g_call.lock();
  if (!held) return std::nullopt;
  return **held;
}

void set_watching(bool enabled) { g_watching = enabled; }

void show_main(shell::App& app) {
  app.post_main([&app] {
    if (auto* main = app.window("main")) {
      main->unminimize();
      main->show();
      main->focus();
    }
  });
}

bool remove_login_item(shell::App& app) {
  const auto& args = app.arguments();
  // The flag is read before the login entry is touched, so the answer does not depend on whether
  // disabling succeeds.
  bool hidden = std::find(args.begin(), args.end(), "--hidden") != args.end();
  if (auto* autostart = app.plugin<shell::Autostart>())
    if (auto enabled = autostart->is_enabled(); enabled && *enabled) (void)autostart->disable();
  return hidden;
}

std::vector<shell::Command> commands() {
  using namespace shell;
  return {
      sync_command("audio_apps", {},
                   [](Invocation&) -> Result<json> {
                     json list = json::array();
                     // Each entry is dumped to text and parsed back, so that the list holds `json`
                     // values.
                     for (auto& a : app_audio::audio_apps()) list.push_back(json::parse(app_audio::to_json(a).dump()));
                     return list;
                   }),
      sync_command("meeting_app", {},
                   [](Invocation&) -> Result<json> {
                     auto app = meeting_app();
                     return app ? json::parse(app_audio::to_json(*app).dump()) : json(nullptr);
                   }),
      sync_command("set_meeting_watch", {boolean("enabled")},
                   [](Invocation& inv) -> Result<json> {
                     set_watching(inv.args.boolean("enabled"));
                     return json(nullptr);
                   }),
  };
}

}  // namespace quorvane::meeting_watch
