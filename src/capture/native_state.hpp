// NativeState: the one record through which the native core tracks capture and the speech worker.
// Each field has its own lock or atomic; "shared" fields are held through shared pointers so that
// threads started later keep their own reference to the same slot.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "sonvek/recording.hpp"

namespace quorvane {

// A child process and the ends of its standard streams that the parent still holds.
struct ChildProcess {
  pid_t pid = -1;
  std::optional<int> exit_status;  // once reaped
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  void close_pipes();
};

// The socket of one worker connection. A writer holds it, and its write lock, for one whole line,
// so the link's own lock is never held while a write waits; the descriptor is closed when the last
// holder lets go, so shutting the socket down from another thread never hits a reused descriptor.
struct Socket {
  explicit Socket(int descriptor) : fd(descriptor) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  // Wakes every reader and writer of the socket; later writes fail at once.
  void shut_down();
  const int fd;
  std::mutex writing;                // one whole line per holding
  std::atomic<bool> stalled{false};  // a write outlived its deadline: the peer stopped reading
};

// A connected socket; closing shuts it down and is idempotent.
struct Connection {
  int fd = -1;  // the socket's descriptor while the connection is open
  std::shared_ptr<Socket> socket;
  explicit Connection(int descriptor) : fd(descriptor), socket(std::make_shared<Socket>(descriptor)) {}
  Connection(Connection&& other) noexcept : fd(std::exchange(other.fd, -1)), socket(std::move(other.socket)) {}
  Connection& operator=(Connection&& other) noexcept;
  ~Connection() { close(); }
  void close();
};

// One captured block on its way to the worker.
struct Frame {
  std::string source;
  std::vector<float> samples;
  double captured_at = 0;  // seconds since the Unix epoch
};

// A bounded queue with any number of senders and one receiver; it closes once every sender is gone.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}
  // Never waits: false (the frame dropped) when the queue is full.
  bool push(Frame frame);
  // Blocks until a frame arrives; nullopt once closed and drained.
  std::optional<Frame> pop();
  void add_sender();
  void drop_sender();
  // Set by the receiver when it ended by an unhandled failure.
  std::atomic<bool> receiver_failed{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Frame> items_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
};

// The sending end: copies count as senders; the last one dropped closes the queue.
class FrameSender {
 public:
  explicit FrameSender(std::shared_ptr<FrameQueue> queue);
  FrameSender(const FrameSender& other);
  FrameSender& operator=(const FrameSender&) = delete;
  ~FrameSender();
  bool send(Frame frame) const { return queue_->push(std::move(frame)); }
  const std::shared_ptr<FrameQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<FrameQueue> queue_;
};

// What one source has delivered since it was last started, read by the capture monitor.
struct CaptureHealth {
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  float peak = 0;          // largest absolute sample since started_at
  float recent_peak = 0;   // since the monitor last read it
  bool active = false;     // the source is meant to be running
  bool notice_shown = false;    // a "blocked" or "silent" notice is showing
  bool preflight_done = false;  // the system-audio permission check ran for this start
  // Starting a source resets the record.
  void reset(std::chrono::steady_clock::time_point now) {
    *this = CaptureHealth{};
    started_at = now;
    active = true;
  }
};

struct NativeState {
  Guarded<std::optional<ChildProcess>> worker;
  std::shared_ptr<Guarded<std::optional<Connection>>> worker_link =
      std::make_shared<Guarded<std::optional<Connection>>>();
  Guarded<std::unique_ptr<sonvek::Recording>> microphone;
  Guarded<std::unique_ptr<sonvek::Recording>> system_audio;
  Guarded<std::optional<FrameSender>> frames;
  Guarded<std::optional<std::thread>> forwarder;
  std::shared_ptr<std::atomic<std::uint64_t>> capture_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Guarded<CaptureHealth>> microphone_health = std::make_shared<Guarded<CaptureHealth>>();
  std::shared_ptr<Guarded<CaptureHealth>> system_health = std::make_shared<Guarded<CaptureHealth>>();
  std::shared_ptr<std::atomic<std::uint64_t>> frames_in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> worker_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Guarded<std::optional<json>>> connected_message = std::make_shared<Guarded<std::optional<json>>>();

  ~NativeState();
};

}  // namespace quorvane
