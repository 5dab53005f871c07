// The connection to the desktop process: JSON lines in, JSON lines out, writes queued in order.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <deque>
#include <optional>

#include "base/json.hpp"
#include "worker/common.hpp"

namespace quorvane::speech_worker {

class Desk {
 public:
  explicit Desk(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  // Queues one message; io thread only.
  void send(const json& message);
  void send_line(std::string line);
  // The next line, nothing at the end of the connection.
  Task<std::optional<std::string>> read_line();
  void close();

 private:
  Task<void> drain();

  asio::ip::tcp::socket socket_;
  std::string input_;
  std::deque<std::string> output_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace quorvane::speech_worker
