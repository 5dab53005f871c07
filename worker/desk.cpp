/*
 * Carries newline-delimited text over one TCP socket. send and send_line append to an output deque
 * and start at most one drain coroutine, guarded by writing_, so lines go out whole and in queue
 * order. A write error marks the desk closed and drops whatever is queued. read_line buffers input
 * up to a newline and returns one line at a time, or nothing on error. close stops further queuing
 * and shuts the socket down.
 */
#include "worker/desk.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/worker_line.hpp"
#include "base/log.hpp"

namespace quorvane::speech_worker {

void Desk::send(const json& message) { send_line(worker::line_of(message)); }

void Desk::send_line(std::string line) {
  if (closed_) return;
  output_.push_back(std::move(line));
  // A drain that is already running picks this line up before it clears writing_.
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(socket_.get_executor(), drain(), logged{"desk writer"});
}

Task<void> Desk::drain() {
  while (!output_.empty() && !closed_) {
    std::string line = std::move(output_.front());
    output_.pop_front();
    boost::system::error_code error;
    auto token = asio::redirect_error(asio::use_awaitable, error);
    co_await asio::async_write(socket_, asio::buffer(line), token);
    if (error) {
      closed_ = true;
      output_.clear();
    }
  }
  writing_ = false;
}

Task<std::optional<std::string>> Desk::read_line() {
  boost::system::error_code error;
  auto token = asio::redirect_error(asio::use_awaitable, error);
  // Input is capped at 16 MiB (16 << 20 bytes). A longer unterminated line fails the read, and the
  // caller gets nothing as at end of connection.
  std::size_t n = co_await asio::async_read_until(socket_, asio::dynamic_buffer(input_, 16u << 20), '\n', token);
  if (error) co_return std::nullopt;
  // The length n includes the newline, so n - 1 drops it, and erase removes the line together with
  // its newline from the buffer.
  std::string line = input_.substr(0, n - 1);
  input_.erase(0, n);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

void Desk::close() {
  closed_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace quorvane::speech_worker
