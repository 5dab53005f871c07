// The recording engine: one recording opens the microphone, the system audio or both, brings what
// the devices deliver to mono float samples at one rate, applies a gain per source, mixes, hands
// each 20 ms tick's samples to a frames callback and cuts segments. Each recording runs on its own
// thread "sonvek-record".
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "sonvek/config.hpp"
#include "sonvek/segment.hpp"

namespace quorvane::sonvek {

namespace tap {
// One tick's samples, borrowed for the duration of the frames callback.
struct Frames {
  WallTime captured_at;
  const std::vector<float>& samples;
  std::uint32_t sample_rate;
};
}  // namespace tap

using FramesCallback = std::function<void(const tap::Frames&)>;

namespace recording_thread {

struct SetSource {
  SourceMode mode;
};
struct SetGains {
  float mic, system;
};
using RecordingCommand = std::variant<SetSource, SetGains>;

// An unbounded queue of commands to the recording thread.
class CommandQueue {
 public:
  void push(RecordingCommand c);
  std::optional<RecordingCommand> try_pop();

 private:
  std::mutex mutex_;
  std::deque<RecordingCommand> items_;
};

// Gains within single-precision epsilon of 1 leave the block untouched; others scale and clamp.
void scale_in_place(std::vector<float>& block, float gain);
// Mixes `mic` with the system samples waiting in `pending` (after appending `system`); the mix has
// the microphone's length. System audio more than `bound` samples ahead loses its oldest part.
// Returns the number of samples so dropped.
std::size_t mix_into(const std::vector<float>& mic, const std::vector<float>& system, std::vector<float>& pending,
                     std::vector<float>& out, std::size_t bound);
float clamp_gain(float g);

}  // namespace recording_thread

class Recording {
 public:
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  bool is_running() const { return running_->load(); }
  // Asks the thread to stop and waits for it (once); an unhandled failure is kept as WorkerPanicked.
  void shutdown();
  // Shuts down and returns the error with which the recording ended, if any.
  std::optional<error::Error> stop();
  void send(recording_thread::RecordingCommand command) { commands_->push(std::move(command)); }

  struct Shared;

 private:
  friend Outcome<std::unique_ptr<Recording>> start_inner(config::Config, SegmentHandler, FramesCallback);
  Recording() = default;
  std::shared_ptr<recording_thread::CommandQueue> commands_;
  std::shared_ptr<std::atomic<bool>> stop_requested_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<std::atomic<bool>> panicked_;
  std::shared_ptr<std::mutex> error_mutex_;
  std::shared_ptr<std::optional<error::Error>> error_;
  std::optional<std::thread> thread_;
};

namespace config {
std::optional<error::Error> validate(const Config& c);
}

// Starts a recording; waits until its devices are open (at most the start timeout, 15 s).
Outcome<std::unique_ptr<Recording>> start_inner(config::Config config, SegmentHandler segments, FramesCallback frames);

// The longest wait for a recording thread to open its devices; tests shorten it.
void set_start_timeout(std::chrono::milliseconds timeout);

}  // namespace quorvane::sonvek
