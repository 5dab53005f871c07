// The stream of a live listening session on the speech service's websocket: the configuration
// message, the paced sender of the sound and the receiver that turns the service's messages into the
// session's words and lines. Reads, writes and timers of one connection run on its strand.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "src/bridge/site.hpp"
#include "src/live/session.hpp"

namespace quorvane::live_hear {

struct Connection;

// Samples in one sound message: 100 ms.
inline constexpr std::size_t kStepSamples = 1600;
inline constexpr std::chrono::milliseconds kStep{100};
inline constexpr const char* kKeepalive = R"({"type":"keepalive"})";

// What a wait on a channel against a timer ended with.
template <class Value>
struct Next {
  std::optional<Value> value;       // what the channel handed over, whenever it handed something
  boost::system::error_code error;  // the channel's failure, when it failed before the timer went off
};

// The channel's next value, or nothing once `timer` goes off first. A value the channel handed over
// in the same moment as the timer went off is kept, not dropped with the losing branch: it is the
// rest of the sound or a service message. The timer's end is taken as a turn whatever its error.
// Both completions run on the awaiting coroutine's executor (the connection's strand).
template <class Value, class Channel>
Task<Next<Value>> next_or_turn(Channel& channel, boost::asio::steady_timer& timer) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto [order, received, value, waited] =
      co_await asio::experimental::make_parallel_group(
          channel.async_receive(asio::bind_executor(executor, asio::deferred)),
          timer.async_wait(asio::bind_executor(executor, asio::deferred)))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)waited;
  Next<Value> out;
  if (!received) out.value.emplace(std::move(value));
  else if (order[0] == 0) out.error = received;
  co_return out;
}

// The first message of a stream, keys sorted. The key is not in it: it rides in the upgrade's
// Authorization header.
std::string configuration_message(browser_bridge::Site site);

// One sample as the service takes it: clamped to [-1, 1], times 32767, truncated; NaN is 0.
std::int16_t pcm_sample(float x);
// Samples as 16-bit little-endian PCM.
std::string pcm_of(std::span<const float> samples);

// A fetch of sound that runs on its own; its one outcome can be awaited against a timer, and is
// dropped when nobody takes it.
class Pending {
 public:
  using Outcome = std::shared_ptr<Result<Speech>>;
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;
  explicit Pending(boost::asio::any_io_executor executor) : channel(executor, 1) {}
  void deliver(Result<Speech> outcome);
  Channel channel;
};
// Starts `fetch` on the async runtime; exceptions become its error text.
std::shared_ptr<Pending> start_fetch(Task<Result<Speech>> fetch);

// What the sender ended with: the remainder's error, if it failed.
struct SenderEnd {
  std::optional<std::string> fetch_error;
};

struct Hearing {
  Result<SenderEnd> sender = SenderEnd{};
  Result<void> receiver;
};

// Sends `first` and then the remainder (when given) at real time from `clock`, and receives until
// the service finishes; both halves run to their own end. Runs on the connection's strand.
// `sent` counts the samples sent.
Task<Hearing> hear(std::shared_ptr<Connection> connection, std::shared_ptr<Session> session, std::vector<float> first,
                   std::shared_ptr<Pending> rest, Clock::time_point clock, double base,
                   std::shared_ptr<std::atomic<std::size_t>> sent);

// Sends a text message on the connection; "send: " and the library's text on failure.
Task<Result<void>> send_text(Connection& connection, std::string text);
// The closing handshake within the settings' close wait, then the socket is closed.
Task<void> close_connection(Connection& connection);
// Closes the socket at once (no handshake).
void drop_connection(Connection& connection);

}  // namespace quorvane::live_hear
