// One source's recognition stream to the realtime speech service: its key (the worker's own or a
// grant asked of the desktop process), the websocket, the audio queue, and reconnection.
#pragma once
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "worker/common.hpp"
#include "worker/service.hpp"

namespace quorvane::speech_worker {

struct Key {
  std::string api_key;
  std::optional<std::string> grant_id;  // a managed grant, released when the stream ends
};

// What a stream needs from the worker around it.
class StreamOwner {
 public:
  virtual ~StreamOwner() = default;
  virtual void emit(json message) = 0;
  // Error texts are the broker's codes ("signed_out", "insufficient_credit", …).
  virtual Task<Result<Key>> key(std::string source) = 0;
  virtual void release(std::string grant_id) = 0;
  virtual std::string name(const std::string& label) = 0;
};

class Recognizer : public std::enable_shared_from_this<Recognizer> {
 public:
  Recognizer(asio::io_context& io, asio::ssl::context& tls, StreamOwner& owner, std::int64_t generation,
             std::string source, std::string language, bool translate);
  void start();
  // 16 kHz mono float samples; quieter than `gate_db` (dBFS) goes out as silence.
  void push(const std::vector<float>& samples, double captured_at, std::optional<double> gate_db);
  // Asks the service to finish what it heard; `done` runs once it has (or the stream is gone).
  void finalize(std::function<void()> done);
  // No more audio: the stream ends after the service finished.
  void close();
  // Drops the stream at once, without waiting for the service.
  void abandon();
  bool ended() const { return ended_; }
  // Ended because the key was refused for good (signed out, no minutes, no backend): asking again
  // before the desktop starts the source anew would only be refused again.
  bool refused() const { return refused_; }

 private:
  struct Chunk {
    std::string pcm;  // signed 16-bit little-endian
    double captured_at;
  };
  struct Connection;

  Task<void> run();
  template <class Socket>
  Task<Result<void>> stream(std::shared_ptr<Socket> ws, std::shared_ptr<Connection> c);
  template <class Socket>
  Task<void> read_loop(std::shared_ptr<Socket> ws, std::shared_ptr<Connection> c);
  Task<Result<void>> connect_and_stream(const ServiceAddress& address, const Key& key);
  void wake();
  void finish_waiters();

  asio::io_context& io_;
  asio::ssl::context& tls_;
  StreamOwner& owner_;
  std::int64_t generation_;
  std::string source_;
  std::string language_;
  bool translate_;
  std::deque<Chunk> audio_;
  std::size_t queued_bytes_ = 0;
  bool backlog_warned_ = false;
  bool closing_ = false;
  bool abandoned_ = false;
  bool ended_ = false;
  bool refused_ = false;
  bool finalize_asked_ = false;
  std::vector<std::function<void()>> waiters_;
  asio::steady_timer wake_;
};

}  // namespace quorvane::speech_worker
