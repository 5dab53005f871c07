/*
 * Runs one recording on a worker thread and lets the owner stop it and collect its ending error.
 * start_inner validates the config, creates the shared flags, command queue and error slot, starts
 * the thread, and blocks on a promise until the thread reports whether its devices opened. Inside
 * the thread, Run opens the sources for the chosen mode and then ticks every 20 ms. Each tick
 * applies queued commands, drains and scales each source, and feeds the frames callback and the
 * per-track pipelines. Recording::shutdown and stop raise the stop flag, join the thread, and
 * return any device-lost or panic error left in the shared slot.
 */
#include "sonvek/recording.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include "sonvek/capture.hpp"

namespace quorvane::sonvek {

namespace {
// Read once per start in start_inner, so a change only affects recordings started afterwards.
std::atomic<long long> g_start_timeout_ms{15000};
}

void set_start_timeout(std::chrono::milliseconds timeout) { g_start_timeout_ms = timeout.count(); }

namespace recording_thread {

void CommandQueue::push(RecordingCommand c) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(c));
}

// Never blocks; the loop calls it until empty, so every command queued before a tick is applied in
// that tick.
std::optional<RecordingCommand> CommandQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  auto c = items_.front();
  items_.pop_front();
  return c;
}

// A NaN gain becomes 0 (silence), others are held to [0, 8]: 10 gives 8, -1 gives 0.
float clamp_gain(float g) { return std::isnan(g) ? 0.0f : std::clamp(g, 0.0f, 8.0f); }

void scale_in_place(std::vector<float>& block, float gain) {
  if (std::fabs(gain - 1.0f) <= std::numeric_limits<float>::epsilon()) return;
  // Clamping after scaling keeps samples in range, e.g. 0.6 at gain 2 gives 1.2, stored as 1.0.
  for (float& s : block) s = std::clamp(s * gain, -1.0f, 1.0f);
}

// Example: pending holds 300 system samples, 960 arrive and the mic gives 960, so pending is 1260,
// out gets 960 mixed samples, 960 are erased and 300 stay for the next tick. An empty mic block
// mixes nothing and only grows pending until `bound`.
std::size_t mix_into(const std::vector<float>& mic, const std::vector<float>& system, std::vector<float>& pending,
                     std::vector<float>& out, std::size_t bound) {
  out.clear();
  pending.insert(pending.end(), system.begin(), system.end());
  for (std::size_t i = 0; i < mic.size(); ++i)
    out.push_back(std::clamp(mic[i] + (i < pending.size() ? pending[i] : 0.0f), -1.0f, 1.0f));
  // Only consumed samples are erased; if the mic block is longer than pending, its tail was mixed
  // with 0.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(std::min(mic.size(), pending.size())));
  if (pending.size() <= bound) return 0;
  std::size_t excess = pending.size() - bound;
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(excess));
  report("warn", "sonvek::recording_thread", "system audio ahead of mic; dropped " + std::to_string(excess) + " samples to bound memory");
  return excess;
}

namespace {

using Clock = std::chrono::system_clock;

// One-shot guard around the promise: both Run and the thread's fallback may call send, and only
// the first value counts, since a second set_value would throw.
struct Ready {
  std::promise<std::optional<error::Error>> promise;
  bool sent = false;
  void send(std::optional<error::Error> e) {
    if (sent) return;
    sent = true;
    promise.set_value(std::move(e));
  }
};

// The recording thread's state and loop.
class Run {
 public:
  Run(config::Config c, SegmentHandler s, FramesCallback f, std::shared_ptr<CommandQueue> q,
      std::shared_ptr<std::atomic<bool>> stop)
      : config_(std::move(c)), segments_(std::move(s)), frames_(std::move(f)), commands_(std::move(q)), stop_(std::move(stop)) {}

  // Pipe 0 takes the mix, 1 the microphone and 2 the system audio; Separate mode creates 1 and 2.
  // A failed open ends the run here, and the microphone is released when this object is destroyed.
  void operator()(Ready& ready) {
    mode_ = config_.source;
    if (mode_ != SourceMode::System) {
      auto opened = open_source(DeviceKind::Microphone, config_.sample_rate, mic_dropped_, device_error_);
      if (!opened.ok()) return ready.send(opened.error);
      mic_ = std::move(*opened.value);
    }
    if (mode_ == SourceMode::Microphone) {
      ensure_pipe(1);
    } else {
      auto opened = open_source(DeviceKind::System, config_.sample_rate, system_dropped_, device_error_);
      if (!opened.ok()) return ready.send(opened.error);  // the microphone closes with this object
      system_ = std::move(*opened.value);
      if (mode_ == SourceMode::System) ensure_pipe(2);
      else if (mode_ == SourceMode::Mixed) ensure_pipe(0);
      else ensure_pipe(1), ensure_pipe(2);
    }
    // Sent as soon as the devices are open, so start_inner stops waiting before buffers are
    // reserved or the loop starts.
    ready.send(std::nullopt);
    // One second of samples per buffer.
    for (auto* list : {&mic_block_, &system_block_, &pending_system_, &mix_block_, &tap_pending_, &tap_mix_})
      list->reserve(config_.sample_rate);
    gains_ = {clamp_gain(config_.mic_gain), clamp_gain(config_.system_gain)};
    loop();
    finish();
  }

  // Filled by finish from the shared device error; the thread lambda turns it into a DeviceLost
  // error.
  std::optional<std::string> lost;  // the stream error that ended the recording

 private:
  // Pipes are created on first use, so a source change mid-recording starts a new track while the
  // earlier pipes wait idle for finish.
  void ensure_pipe(int track) {
    if (!pipes_[track]) pipes_[track].emplace(track, config_);
  }

  void loop() {
    for (;;) {
      // Stop and device errors are sampled before draining, so the tick that notices them still
      // delivers what arrived.
      bool stopping = stop_->load();
      bool failed = false;
      {
        std::lock_guard lock(device_error_->mutex);
        failed = device_error_->text.has_value();
      }
      WallTime now = Clock::now();
      while (auto c = commands_->try_pop()) apply(*c);
      mic_block_.clear();
      system_block_.clear();
      if (mic_) mic_->drain_into(mic_block_);
      if (system_) system_->drain_into(system_block_);
      scale_in_place(mic_block_, gains_.first);
      scale_in_place(system_block_, gains_.second);
      deliver(now, false);
      std::uint64_t total = mic_dropped_->load() + system_dropped_->load();
      // Reported only when the running total changes, so one warning covers each new loss.
      if (total != last_dropped_report_) {
        report("warn", "sonvek::recording_thread", "dropped " + std::to_string(total) + " captured samples total (consumer fell behind)");
        last_dropped_report_ = total;
      }
      if (failed) {
        report("error", "sonvek::recording_thread", "audio device error; stopping recording");
        return;
      }
      if (stopping) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Streams stop before flushing so the flush holds their final samples. The last block goes out
  // with ending set, and then every pipe ever created is finished, including ones no longer fed.
  void finish() {
    if (mic_) mic_->stop_stream();
    if (system_) system_->stop_stream();
    mic_block_.clear();
    system_block_.clear();
    if (mic_) mic_->flush_into(mic_block_);
    if (system_) system_->flush_into(system_block_);
    scale_in_place(mic_block_, gains_.first);
    scale_in_place(system_block_, gains_.second);
    WallTime now = Clock::now();
    deliver(now, true);
    std::uint64_t delivered = 0;
    for (auto& p : pipes_)
      if (p) {
        p->finish(now, segments_);
        delivered += p->segments_delivered;
      }
    {
      std::lock_guard lock(device_error_->mutex);
      // Moved out under the lock and reset, so the text is handed over exactly once.
      lost = std::move(device_error_->text);
      device_error_->text.reset();
    }
    report("info", "sonvek::recording_thread", "recording stopped: " + std::to_string(delivered) + " segment(s) delivered");
  }

  void callback(const std::vector<float>& block, WallTime now) {
    if (frames_ && !block.empty()) frames_(tap::Frames{now, block, config_.sample_rate});
  }

  void push(int track, const std::vector<float>& block, WallTime now, bool ending) {
    ensure_pipe(track);
    pipes_[track]->push(block.data(), block.size(), now, ending, segments_);
  }

  // In Separate mode the tap hears a mix built with its own pending buffer, leaving
  // pending_system_ untouched, while the pipelines get the raw blocks. The bound is sample_rate,
  // i.e. one second of system audio ahead of the mic.
  void deliver(WallTime now, bool ending) {
    if (mode_ == SourceMode::Separate) {
      if (mic_ && system_) {
        mix_into(mic_block_, system_block_, tap_pending_, tap_mix_, config_.sample_rate);
        callback(tap_mix_, now);
      } else {
        callback(mic_ ? mic_block_ : system_block_, now);
      }
      if (mic_) push(1, mic_block_, now, ending);
      if (system_) push(2, system_block_, now, ending);
      return;
    }
    if (mic_ && system_) {
      mix_into(mic_block_, system_block_, pending_system_, mix_block_, config_.sample_rate);
      callback(mix_block_, now);
      push(0, mix_block_, now, ending);
    } else if (mic_) {
      callback(mic_block_, now);
      push(1, mic_block_, now, ending);
    } else if (system_) {
      callback(system_block_, now);
      push(2, system_block_, now, ending);
    }
  }

  // SetGains only replaces the gains. SetSource opens whichever source the new mode needs, and a
  // failed open only warns so recording continues.
  void apply(const RecordingCommand& c) {
    if (auto* g = std::get_if<SetGains>(&c)) {
      gains_ = {clamp_gain(g->mic), clamp_gain(g->system)};
      return;
    }
    mode_ = std::get<SetSource>(c).mode;
    if (mode_ != SourceMode::System && !mic_) {
      auto opened = open_source(DeviceKind::Microphone, config_.sample_rate, mic_dropped_, device_error_);
      if (opened.ok()) mic_ = std::move(*opened.value), report("info", "sonvek::recording_thread", "added microphone");
      else report("warn", "sonvek::recording_thread", "could not add microphone: " + opened.error->message());
    }
    if (mode_ != SourceMode::Microphone && !system_) {
      auto opened = open_source(DeviceKind::System, config_.sample_rate, system_dropped_, device_error_);
      if (opened.ok()) {
        system_ = std::move(*opened.value);
        // A newly opened system source must not mix with samples left from an earlier one.
        pending_system_.clear();
        report("info", "sonvek::recording_thread", "added system audio");
      } else {
        report("warn", "sonvek::recording_thread", "could not add system audio: " + opened.error->message());
      }
    }
    // A source is removed only when both are open: System mode drops the mic, Microphone mode
    // drops system audio, Mixed and Separate keep both.
    if (mic_ && system_) {
      if (mode_ == SourceMode::System) mic_.reset(), report("info", "sonvek::recording_thread", "removed microphone");
      if (mode_ == SourceMode::Microphone) system_.reset(), report("info", "sonvek::recording_thread", "removed system audio");
    }
  }

  config::Config config_;
  SegmentHandler segments_;
  FramesCallback frames_;
  std::shared_ptr<CommandQueue> commands_;
  std::shared_ptr<std::atomic<bool>> stop_;
  SourceMode mode_ = SourceMode::Microphone;
  // Handed to open_source for every source, so a failure in any of them stops the loop.
  std::shared_ptr<capture::DeviceError> device_error_ = std::make_shared<capture::DeviceError>();
  std::shared_ptr<std::atomic<std::uint64_t>> mic_dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> system_dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t last_dropped_report_ = 0;
  std::optional<SourceState> mic_, system_;
  std::optional<TrackPipeline> pipes_[3];
  std::vector<float> mic_block_, system_block_, pending_system_, mix_block_, tap_pending_, tap_mix_;
  std::pair<float, float> gains_{1.0f, 1.0f};
};

}  // namespace

}  // namespace recording_thread

// A zero rate, or a segment shorter than one sample at that rate, is refused before any thread
// starts.
std::optional<error::Error> config::validate(const Config& c) {
  if (c.sample_rate == 0) return error::Error{error::Kind::InvalidConfig, "sample_rate must be > 0"};
  if (duration_samples(c.segment, c.sample_rate) == 0) return error::Error{error::Kind::InvalidConfig, "segment must be > 0"};
  return std::nullopt;
}

Outcome<std::unique_ptr<Recording>> start_inner(config::Config config, SegmentHandler segments, FramesCallback frames) {
  if (auto refused = config::validate(config)) return *refused;
  std::unique_ptr<Recording> r(new Recording());
  r->commands_ = std::make_shared<recording_thread::CommandQueue>();
  r->stop_requested_ = std::make_shared<std::atomic<bool>>(false);
  r->running_ = std::make_shared<std::atomic<bool>>(true);
  r->panicked_ = std::make_shared<std::atomic<bool>>(false);
  r->error_mutex_ = std::make_shared<std::mutex>();
  r->error_ = std::make_shared<std::optional<error::Error>>();
  auto ready = std::make_shared<recording_thread::Ready>();
  auto answer = ready->promise.get_future();
  try {
    // The lambda holds its own shared_ptrs, so the flags and error slot stay valid for the thread
    // whatever happens to the Recording.
    r->thread_.emplace([config = std::move(config), segments = std::move(segments), frames = std::move(frames),
                        commands = r->commands_, stop = r->stop_requested_, running = r->running_,
                        panicked = r->panicked_, mutex = r->error_mutex_, error = r->error_, ready]() mutable {
      pthread_setname_np(pthread_self(), "sonvek-record");
      // Clears the running flag on every exit from the lambda, including after an exception.
      struct RunningGuard {
        std::shared_ptr<std::atomic<bool>> flag;
        ~RunningGuard() { flag->store(false); }
      } guard{running};
      try {
        recording_thread::Run run(std::move(config), std::move(segments), std::move(frames), commands, stop);
        run(*ready);
        if (run.lost) {
          std::lock_guard lock(*mutex);
          *error = error::Error{error::Kind::DeviceLost, *run.lost};
        }
      } catch (...) {
        // Any exception from Run is recorded only as a flag; shutdown turns it into
        // WorkerPanicked.
        panicked->store(true);
      }
      // If Run threw before sending, this answer wakes start_inner instead of letting it sit out
      // the whole timeout.
      if (!ready->sent) ready->send(error::Error{error::Kind::StartTimeout, ""});
    });
  } catch (const std::system_error& e) {
    return error::Error{error::Kind::Io, e.what()};
  }
  // On timeout the stop flag is raised, but join still waits until the thread finishes opening its
  // devices and leaves the loop.
  auto status = answer.wait_for(std::chrono::milliseconds(g_start_timeout_ms.load()));
  if (status != std::future_status::ready) {
    r->stop_requested_->store(true);
    r->thread_->join();
    r->thread_.reset();
    return error::Error{error::Kind::StartTimeout, ""};
  }
  // The thread returns right after sending a failure, so this join is short.
  if (auto failed = answer.get()) {
    r->thread_->join();
    r->thread_.reset();
    return *failed;
  }
  return r;
}

// Repeatable: after the first join thread_ is empty. A panic becomes WorkerPanicked only when no
// device error is already stored.
void Recording::shutdown() {
  stop_requested_->store(true);
  if (!thread_) return;
  if (thread_->joinable()) thread_->join();
  thread_.reset();
  if (panicked_->load()) {
    std::lock_guard lock(*error_mutex_);
    if (!*error_) *error_ = error::Error{error::Kind::WorkerPanicked, ""};
  }
}

std::optional<error::Error> Recording::stop() {
  shutdown();
  std::lock_guard lock(*error_mutex_);
  // Exchange empties the slot, so a second stop returns no error.
  return std::exchange(*error_, std::nullopt);
}

Recording::~Recording() {
  // Also runs when start_inner discards the object on failure; the thread is already reset then,
  // so shutdown just raises the flag.
  if (stop_requested_) shutdown();
}

}  // namespace quorvane::sonvek
