/*
 * Holds the plumbing behind the capture record. It closes the descriptors of child pipes and
 * sockets, and provides a bounded frame queue whose receiver stops once every `FrameSender` is
 * gone. Senders count themselves in with `add_sender` and out with `drop_sender`. `pop` waits on
 * the condition variable for either a frame or a sender count of zero.
 */
#include "src/capture/native_state.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace quorvane {

// Each field is set to -1 before its descriptor is closed, so a second call closes nothing.
void ChildProcess::close_pipes() {
  for (int* fd : {&stdin_fd, &stdout_fd, &stderr_fd})
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

Socket::~Socket() { ::close(fd); }

void Socket::shut_down() { ::shutdown(fd, SHUT_RDWR); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    fd = std::exchange(other.fd, -1);
    socket = std::move(other.socket);
  }
  return *this;
}

// Only this holder's reference is dropped here; the descriptor closes when the last holder of the
// `Socket` lets go.
void Connection::close() {
  if (socket) socket->shut_down();
  socket.reset();
  fd = -1;
}

bool FrameQueue::push(Frame frame) {
  std::unique_lock lock(mutex_);
  if (items_.size() >= capacity_) return false;
  items_.push_back(std::move(frame));
  changed_.notify_all();
  return true;
}

std::optional<Frame> FrameQueue::pop() {
  std::unique_lock lock(mutex_);
  // Frames still queued are handed out before nullopt. A queue that never had a sender answers
  // nullopt at once.
  changed_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
  if (items_.empty()) return std::nullopt;
  Frame frame = std::move(items_.front());
  items_.pop_front();
  changed_.notify_all();
  return frame;
}

void FrameQueue::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void FrameQueue::drop_sender() {
  std::lock_guard lock(mutex_);
  if (--senders_ == 0) changed_.notify_all();
}

FrameSender::FrameSender(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) { queue_->add_sender(); }
FrameSender::FrameSender(const FrameSender& other) : queue_(other.queue_) { queue_->add_sender(); }
FrameSender::~FrameSender() {
  if (queue_) queue_->drop_sender();
}

NativeState::~NativeState() = default;

}  // namespace quorvane
