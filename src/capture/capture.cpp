/*
 * Runs capture sessions. start_capture opens the microphone and/or system-audio recordings, whose
 * frame callbacks push into a bounded queue that a forwarder thread drains into the worker
 * connection. A detached monitor thread reports stopped sources, levels and system-audio notices
 * until the session's generation changes. The session lives in NativeState's guarded slots, and a
 * sender in the frames slot is what marks a session as existing. Recordings are always taken out
 * of their slots and stopped outside the lock.
 */
#include "src/capture/capture.hpp"

#include "src/speech/worker_protocol.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "shell/app.hpp"
#include "sonvek/recording.hpp"
#include "src/account/account.hpp"
#include "src/app/app_folders.hpp"

namespace quorvane::capture {

namespace {

using Meter = std::shared_ptr<Guarded<CaptureHealth>>;
using Slot = Guarded<std::unique_ptr<sonvek::Recording>>;

// Guards both hooks below, so a setter running on another thread cannot replace a hook while it is
// copied or called.
std::mutex g_hooks_mutex;
MicrophonePermission g_permission;
std::function<std::optional<bool>()> g_system_check;

std::mutex g_monitors_mutex;
std::condition_variable g_monitors_done;
// Counts live monitor threads; wait_for_monitors blocks until it reaches zero.
int g_monitors = 0;

// Absolute sample values at or below this count as silence, both for the microphone notice and for
// the system-audio peak check.
constexpr float kSilent = 1e-6f;

MicrophonePermission permission() {
  std::lock_guard lock(g_hooks_mutex);
  // Returned by value, so the hooks run without this mutex held.
  return g_permission;
}

std::optional<bool> system_blocked() {
  std::lock_guard lock(g_hooks_mutex);
  // No hook, or a hook with no answer, gives nullopt, which the monitor treats as not blocked.
  return g_system_check ? g_system_check() : std::nullopt;
}

// Private to the microphone's callback.
struct SilenceTracker {
  double silent_seconds = 0;
  bool silence_reported = false;
  bool sound_heard = false;
};

double epoch_seconds(sonvek::WallTime t) {
  auto since = t.time_since_epoch();
  // Times before the epoch give 0.
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Whole seconds and the nanosecond remainder are converted separately to keep the fraction
  // precise: 12.25 s becomes 12 + 250000000 / 1e9.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

Result<void> ensure_microphone_access() {
  auto p = permission();
  // Without a status hook, access counts as authorized.
  MicAccess status = p.status ? p.status() : MicAccess::Authorized;
  if (status == MicAccess::Authorized) return {};
  // Only an undecided status with a request hook asks the user; any other status, or no hook,
  // fails.
  if (status != MicAccess::NotDetermined || !p.request) return fail(kMicrophoneDenied);
  // The promise and once_flag are shared with the callback, so an answer that comes after the wait
  // timed out, or a second answer, still touches live objects and sets the value at most once.
  auto answer = std::make_shared<std::promise<bool>>();
  auto once = std::make_shared<std::once_flag>();
  auto future = answer->get_future();
  p.request([answer, once](bool granted) { std::call_once(*once, [&] { answer->set_value(granted); }); });
  // A timeout and a refusal both fail the same way.
  if (future.wait_for(std::chrono::milliseconds(timing().permission_wait_ms.load())) != std::future_status::ready ||
      !future.get())
    return fail(kMicrophoneDenied);
  return {};
}

Result<std::unique_ptr<sonvek::Recording>> start_source(const std::string& name, bool system, const FrameSender& sender,
                                                        Emit emit, const Meter& meter) {
  if (auto held = meter->lock(); held) (*held)->reset(std::chrono::steady_clock::now());
  sonvek::config::Config config;
  config.segment = std::chrono::seconds(30);
  config.final_segment_min = std::chrono::nanoseconds(0);
  config.sample_rate = 16000;
  config.source = system ? sonvek::SourceMode::System : sonvek::SourceMode::Microphone;
  auto tracker = std::make_shared<SilenceTracker>();
  auto frames = [sender = FrameSender(sender), emit = std::move(emit), meter, name, tracker](const sonvek::tap::Frames& f) {
    const auto& samples = f.samples;
    // Only the microphone passes emit; once any sound is heard, the silence check stops for this
    // recording.
    if (emit && !tracker->sound_heard) {
      bool sound = std::any_of(samples.begin(), samples.end(), [](float s) { return std::fabs(s) > kSilent; });
      if (sound) {
        tracker->sound_heard = true;
        // Sound after a reported silence withdraws the notice.
        if (tracker->silence_reported) emit("microphone-silent", false);
      } else {
        // Silence adds up as sample count over rate: 48000 silent samples at 16000 Hz add 3.0 s
        // and raise the notice; a zero rate counts each sample as one second.
        tracker->silent_seconds += static_cast<double>(samples.size()) / (f.sample_rate ? f.sample_rate : 1);
        if (!tracker->silence_reported && tracker->silent_seconds >= 3.0) {
          tracker->silence_reported = true;
          emit("microphone-silent", true);
        }
      }
    }
    float peak = 0;
    for (float s : samples)
      if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
    // peak keeps the session maximum for the monitor's silence notice; recent_peak is drained on
    // each monitor tick.
    if (auto held = meter->lock(); held) {
      (*held)->peak = std::max((*held)->peak, peak);
      (*held)->recent_peak = std::max((*held)->recent_peak, peak);
    }
    sender.send(Frame{name, samples, epoch_seconds(f.captured_at)});  // dropped when full
  };
  // Segments are discarded; only the frame callback feeds the queue.
  auto started = sonvek::start_inner(config, [](sonvek::Segment) {}, std::move(frames));
  if (started.ok()) return std::move(*started.value);
  // A failed start leaves the meter idle, and a missing device gets its own message for the chosen
  // source.
  if (auto held = meter->lock(); held) (*held)->active = false;
  if (started.error->kind == sonvek::error::Kind::NoDevice) return fail(system ? kNoOutput : kNoMicrophone);
  return fail(started.error->message());
}

Result<std::unique_ptr<sonvek::Recording>> start_microphone(Emit emit, const FrameSender& sender, const Meter& meter) {
  QV_CHECK(ensure_microphone_access());
  return start_source("microphone", false, sender, std::move(emit), meter);
}

void forward(std::shared_ptr<FrameQueue> queue, std::shared_ptr<Guarded<std::optional<Connection>>> link,
             std::shared_ptr<std::atomic<std::uint64_t>> in_flight) {
  try {
    // The loop, and so the thread, ends when pop yields nothing; the joins in end_capture and
    // Starting wait on this after the last sender is dropped.
    while (auto frame = queue->pop()) {
      // At most 25 blocks are in flight: with 25 already counted, fetch_add returns 25, which is
      // above 24, so the popped block is dropped.
      if (in_flight->fetch_add(1) > 24) {
        in_flight->fetch_sub(1);
        continue;
      }
      // Without a connection, or when the write fails, the block is lost. A write waits no longer
      // than the worker's write deadline: a worker that stopped reading is ended by its reader.
      (void)worker::write_line(*link, audio_line(*frame));
      in_flight->fetch_sub(1);
    }
  } catch (...) {
    // Any exception ends forwarding and marks the queue, which end_capture reports as
    // kForwardingFailed.
    queue->receiver_failed = true;
  }
}

// Appends to logs/worker.log in the app-data folder, creating the folder; any failure drops the
// line.
void log_line(const std::string& text) {
  auto folder = app_data();
  if (!folder) return;
  std::error_code ec;
  std::filesystem::create_directories(*folder / "logs", ec);
  std::ofstream out(*folder / "logs" / "worker.log", std::ios::app | std::ios::binary);
  if (out) out << text;
}

std::optional<std::string> stopped_reason(Slot& slot) { return take_stopped_recording(slot); }

void monitor(NativeState& state, Emit emit, std::uint64_t generation) {
  // The tick length is read on each tick, so a change to timing takes effect on the next one.
  auto tick = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(timing().monitor_tick_ms.load())); };
  struct Source {
    const char* name;
    Slot& slot;
    Meter meter;
  };
  Source sources[] = {{"microphone", state.microphone, state.microphone_health},
                      {"system", state.system_audio, state.system_health}};
  for (;;) {
    tick();
    // Each start or end bumps the generation, so an older monitor exits on its next tick.
    if (state.capture_generation->load() != generation) return;
    for (auto& s : sources)
      if (auto reason = stopped_reason(s.slot)) {
        if (auto held = s.meter->lock(); held) (*held)->active = false;
        emit_source_status(emit, s.name, "error", kSourceStoppedPrefix + *reason, std::nullopt);
      }
    for (auto& s : sources) {
      std::optional<float> level;
      // Only active meters report, and each report resets recent_peak, so a level covers one tick.
      if (auto held = s.meter->lock(); held && (*held)->active) level = std::exchange((*held)->recent_peak, 0.0f);
      if (level) emit_source_status(emit, s.name, "level", "", level);
    }
    std::optional<std::pair<const char*, const char*>> notice;
    {
      auto held = state.system_health->lock();
      if (held && (*held)->active) {
        auto& h = **held;
        bool blocked = false;
        // The blocked check runs on the first tick that finds preflight_done false; a blocked
        // result also marks the notice shown.
        if (!h.preflight_done) {
          h.preflight_done = true;
          if (system_blocked().value_or(false)) {
            h.notice_shown = true;
            notice = {"blocked", kBlockedText};
            blocked = true;
          }
        }
        auto waited = std::chrono::steady_clock::now() - h.started_at;
        // After silence_notice_ms with no peak above kSilent, the silent notice is shown once;
        // sound afterwards withdraws it with the active notice.
        if (!blocked && waited >= std::chrono::milliseconds(timing().silence_notice_ms.load())) {
          if (h.peak <= kSilent && !h.notice_shown) {
            h.notice_shown = true;
            notice = {"silent", kSilentText};
          } else if (h.peak > kSilent && h.notice_shown) {
            h.notice_shown = false;
            notice = {"active", kActiveText};
          }
        }
      }
    }
    // Emitted after the meter's lock is released.
    if (notice) emit_source_status(emit, "system", notice->first, notice->second, std::nullopt);
  }
}

}  // namespace

Timing& timing() {
  static Timing t;
  return t;
}

void set_microphone_permission(MicrophonePermission p) {
  std::lock_guard lock(g_hooks_mutex);
  g_permission = std::move(p);
}

void set_system_audio_check(std::function<std::optional<bool>()> check) {
  std::lock_guard lock(g_hooks_mutex);
  g_system_check = std::move(check);
}

std::string audio_line(const Frame& frame) {
  return worker::audio_line(frame.source, frame.samples.data(), frame.samples.size(), frame.captured_at);
}

void emit_source_status(const Emit& emit, const std::string& source, const std::string& state,
                        const std::string& message, std::optional<float> level) {
  // Level reports are not logged.
  if (state != "level") log_line("[AUDIO SOURCE] " + source + " " + state + ": " + message + "\n");
  ordered_json payload;
  payload["source"] = source;
  payload["state"] = state;
  payload["message"] = message;
  // A missing or non-finite level is sent as null.
  payload["level"] = level && std::isfinite(*level) ? ordered_json(*level) : ordered_json(nullptr);
  if (emit) emit("audio-source-status", payload);
}

std::optional<std::string> take_stopped_recording(Slot& slot) {
  std::unique_ptr<sonvek::Recording> recording;
  {
    auto held = slot.lock();
    // Nothing is taken while the slot is empty, cannot be locked, or its recording still runs.
    if (!held || !**held || (**held)->is_running()) return std::nullopt;
    recording = std::move(**held);
  }
  // The reason is stop's error when there is one, else the generic stopped text.
  if (auto error = recording->stop()) return error->message();
  return std::string(kStreamStopped);
}

void start_capture_monitor(NativeState& state, Emit emit, std::uint64_t generation) {
  {
    std::lock_guard lock(g_monitors_mutex);
    // Counted before the thread exists, so wait_for_monitors cannot miss a monitor that has not
    // started yet.
    ++g_monitors;
  }
  try {
    // state is captured by reference, so the thread relies on NativeState staying alive until
    // monitor returns.
    std::thread([&state, emit = std::move(emit), generation] {
      pthread_setname_np(pthread_self(), "audio-health");
      monitor(state, emit, generation);
      std::lock_guard lock(g_monitors_mutex);
      if (--g_monitors == 0) g_monitors_done.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(g_monitors_mutex);
    --g_monitors;  // the session runs without a monitor
  }
}

void wait_for_monitors() {
  std::unique_lock lock(g_monitors_mutex);
  g_monitors_done.wait(lock, [] { return g_monitors == 0; });
}

Result<void> ensure_idle(NativeState& state) {
  QV_TRY(frames, state.frames.lock());
  if (frames->has_value()) return fail(kNotIdle);
  return {};
}

namespace {

// What one start has made so far. Unless the start completes, it is all ended when the start
// returns: the recordings stopped, their meters idle, the channel closed and the sender thread
// joined, so no early return leaves a source running or a thread unjoined.
struct Starting {
  NativeState& state;
  // The queue is shared with the forwarder thread and with every sender copy.
  std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>(kChannelCapacity);
  std::optional<FrameSender> sender{std::in_place, queue};
  std::unique_ptr<sonvek::Recording> microphone, system;
  std::optional<std::thread> thread;
  bool committed = false;

  explicit Starting(NativeState& s) : state(s) {}
  // Recordings go first so their callbacks stop sending; then the last sender is dropped and the
  // thread is joined.
  ~Starting() {
    if (committed) return;
    system.reset();
    microphone.reset();
    for (auto* meter : {state.system_health.get(), state.microphone_health.get()})
      if (auto held = meter->lock(); held) (*held)->active = false;
    sender.reset();  // with the recordings gone, the last sender: the channel closes
    if (thread && thread->joinable()) thread->join();
  }
};

}  // namespace

Result<json> start_capture(NativeState& state, Emit emit, const std::string& source,
                           const std::optional<std::string>& feature) {
  // Held until the session is stored.
  QV_TRY(frames, state.frames.lock());
  // The frames lock is held for the whole start, so two concurrent starts cannot both get past
  // this check.
  if (frames->has_value()) return fail(kAlreadyCapturing);
  if (source != "both" && source != "system" && source != "microphone") return fail(kBadSource);
  // Set before any source starts; an absent feature is passed as the empty string.
  account::set_speech_feature(feature.value_or(""));
  Starting made(state);
  const FrameSender& sender = *made.sender;
  std::optional<std::string> warning;
  // For "both", a microphone failure becomes the returned warning and system audio still starts;
  // for "microphone" alone it fails the start.
  if (source != "system") {
    auto started = start_microphone(emit, sender, state.microphone_health);
    if (started) made.microphone = std::move(*started);
    else if (source == "microphone") return std::move(started).take_error();
    else warning = started.error();
  }
  if (source != "microphone") {
    auto started = start_source("system", true, sender, nullptr, state.system_health);
    // A system-audio failure always fails the start, and Starting stops any microphone already
    // opened.
    if (!started) return std::move(started).take_error();
    made.system = std::move(*started);
  }
  // Every slot is taken before anything is stored in one, so a refusal leaves nothing behind.
  QV_TRY(microphone_slot, state.microphone.lock());
  QV_TRY(system_slot, state.system_audio.lock());
  QV_TRY(thread_slot, state.forwarder.lock());
  try {
    made.thread.emplace(forward, made.queue, state.worker_link, state.frames_in_flight);
  } catch (...) {
    // Without the sender nothing would reach the worker: no session at all is more honest.
    return fail(kForwardingFailed);
  }
  // Any recording still in a slot is stopped before the new one replaces it.
  microphone_slot->reset();
  *microphone_slot = std::move(made.microphone);
  system_slot->reset();
  *system_slot = std::move(made.system);
  // Storing the sender here is what marks the session as existing.
  frames->emplace(sender);
  // Assigning over a joinable std::thread would call std::terminate, so an older forwarder is
  // detached first.
  if (thread_slot->has_value() && (*thread_slot)->joinable()) (*thread_slot)->detach();  // an older one, unjoined
  *thread_slot = std::move(made.thread);
  // Dropping made's copy leaves the stored sender and the recordings' copies to keep the channel
  // open.
  made.sender.reset();
  made.committed = true;
  // Example: a counter at 4 returns 4 from fetch_add, so this session's generation is 5.
  std::uint64_t generation = state.capture_generation->fetch_add(1) + 1;
  start_capture_monitor(state, emit, generation);
  // The microphone warning, if any, goes back as a JSON string, else null.
  return warning ? json(*warning) : json(nullptr);
}

Result<void> end_capture(NativeState& state) {
  state.capture_generation->fetch_add(1);
  for (auto* meter : {state.system_health.get(), state.microphone_health.get()})
    if (auto held = meter->lock(); held.ok()) (*held)->active = false;
  // A poisoned lock skips its own step only, so the rest of the session still ends; the first one
  // found is the answer.
  std::optional<std::string> refused;
  bool unreached = false;  // a sender may be left in a slot that could not be emptied
  // Only the first failure text is kept, and any skipped slot that may hold a sender turns the
  // join into a detach.
  auto skip = [&](const std::string& text, bool holds_sender) {
    if (!refused) refused = text;
    unreached = unreached || holds_sender;
  };
  for (auto* slot : {&state.system_audio, &state.microphone}) {
    std::unique_ptr<sonvek::Recording> recording;
    // A slot that cannot be locked keeps its recording, which is then not stopped here.
    if (auto held = slot->lock(); held) recording = std::move(**held);
    else skip(held.error(), true);
    recording.reset();  // stops it and waits for its thread, outside the lock
  }
  std::shared_ptr<FrameQueue> queue;
  if (auto frames = state.frames.lock(); frames) {
    // The queue is kept so receiver_failed can be read after the forwarder has finished.
    if ((*frames)->has_value()) queue = (**frames)->queue();
    (*frames)->reset();
  } else {
    skip(frames.error(), true);
  }
  std::optional<std::thread> forwarder;
  if (auto held = state.forwarder.lock(); held) forwarder = std::exchange(**held, std::nullopt);
  else skip(held.error(), false);
  if (forwarder && forwarder->joinable()) {
    // The channel closes once its last sender is gone; one out of reach would keep it open.
    if (unreached) forwarder->detach();
    else forwarder->join();
  }
  if (refused) return fail(*refused);
  if (queue && queue->receiver_failed) return fail(kForwardingFailed);
  return {};
}

namespace {

Result<void> switch_source(NativeState& state, Emit emit, bool enabled, bool system) {
  std::optional<FrameSender> sender;
  {
    QV_TRY(frames, state.frames.lock());
    // Switching needs a session; the sender is copied so the frames lock is released before a
    // source starts.
    if (!frames->has_value()) return fail(kNotCapturing);
    sender.emplace(**frames);
  }
  Slot& slot = system ? state.system_audio : state.microphone;
  const Meter& meter = system ? state.system_health : state.microphone_health;
  // The slot stays locked while its source starts, so two switches of the same source run one
  // after the other.
  QV_TRY(held, slot.lock());
  if (!enabled) {
    held->reset();
    if (auto m = meter->lock(); m) (*m)->active = false;
    return {};
  }
  // An already present recording is left alone.
  if (*held) return {};
  auto started = system ? start_source("system", true, *sender, nullptr, meter) : start_microphone(emit, *sender, meter);
  if (!started) return std::move(started).take_error();
  *held = std::move(*started);
  return {};
}

Emit emitter(shell::Invocation& inv) {
  // The emitter keeps a pointer to the App, so it relies on the App outliving every monitor and
  // callback that holds it.
  return [app = &inv.app](const std::string& event, const ordered_json& payload) { app->emit(event, payload); };
}

}  // namespace

Result<void> set_microphone(NativeState& state, Emit emit, bool enabled) {
  return switch_source(state, std::move(emit), enabled, false);
}

Result<void> set_system_audio(NativeState& state, Emit emit, bool enabled) {
  return switch_source(state, std::move(emit), enabled, true);
}

std::vector<shell::Command> commands() {
  using namespace shell;
  // Each command maps its arguments onto the functions above and gets the session from the App's
  // NativeState.
  return {
      sync_command("start_capture", {text("source"), optional(text("feature"))},
                   [](Invocation& inv) -> Result<json> {
                     return start_capture(inv.app.state<NativeState>(), emitter(inv), inv.args.text("source"),
                                          inv.args.opt_text("feature"));
                   }),
      sync_command("stop_capture", {},
                   [](Invocation& inv) -> Result<json> {
                     QV_CHECK(end_capture(inv.app.state<NativeState>()));
                     return json(nullptr);
                   }),
      sync_command("set_microphone", {boolean("enabled")},
                   [](Invocation& inv) -> Result<json> {
                     QV_CHECK(set_microphone(inv.app.state<NativeState>(), emitter(inv), inv.args.boolean("enabled")));
                     return json(nullptr);
                   }),
      sync_command("set_system_audio", {boolean("enabled")},
                   [](Invocation& inv) -> Result<json> {
                     QV_CHECK(set_system_audio(inv.app.state<NativeState>(), emitter(inv), inv.args.boolean("enabled")));
                     return json(nullptr);
                   }),
  };
}

}  // namespace quorvane::capture
