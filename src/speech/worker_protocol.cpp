/*
 * Writes whole lines to the worker socket. The link is locked only long enough to copy out its
 * socket; the socket's own write lock then keeps concurrent lines from interleaving. Sends are
 * non-blocking and poll for writability until a shared deadline, after which the socket is marked
 * stalled and shut down.
 */
#include "src/speech/worker_protocol.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "base/os_error.hpp"

namespace quorvane::worker {

namespace {

std::atomic<long long> g_deadline_ms{5000};

Result<void> send_within(Socket& socket, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(socket.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error_text(errno));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      socket.stalled = true;
      socket.shut_down();
      return fail(os_error_text(ETIMEDOUT));
    }
    pollfd p{socket.fd, POLLOUT, 0};
    // Each poll waits at most one second, so the deadline is rechecked at least once a second.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR)
      return fail(os_error_text(errno));
  }
  return {};
}

}  // namespace

void set_write_deadline(std::chrono::milliseconds deadline) { g_deadline_ms = deadline.count(); }

Result<void> write_line(Link& link, std::string_view line) {
  std::shared_ptr<Socket> socket;
  {
    QV_TRY(held, link.lock());
    if (!held->has_value() || !(*held)->socket) return fail(kNotReady);
    // The shared socket is copied out, so the link lock is not held during a slow write.
    socket = (*held)->socket;
  }
  std::lock_guard writing(socket->writing);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_deadline_ms.load());
  return send_within(*socket, line, deadline);
}

}  // namespace quorvane::worker
