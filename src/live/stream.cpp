/*
 * Carries one session's sound to the speech service over its websocket and turns the replies into
 * words and lines. `hear` runs a sender and a receiver side by side; they share the count of
 * samples sent and a `Finish` record of when the end-of-audio message left. The sender paces
 * chunks in real time, stops when asked or when polls fall silent, and keeps the stream alive
 * while the remainder is fetched. The receiver takes messages from a separate read loop through a
 * channel, settles and publishes on every turn, and ends on `finished`, a close, a service error
 * or a late finish.
 */
#include "src/live/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "shell/runtime.hpp"
#include "src/live/connect.hpp"
#include "src/live/lines.hpp"

namespace quorvane::live_hear {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::use_awaitable;
// Completions come back as tuples carrying the error code, so failures never throw.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::int64_t ms_since(Clock::time_point from) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
  return d < 0 ? 0 : d;
}

// One message the read loop took off the connection, or the error that ended it.
struct Incoming {
  error_code error;
  bool text = false;
  std::string data;
};
using Inbox = asio::experimental::channel<void(error_code, Incoming)>;

// Reads until the connection fails or closes and hands each message on. A read is never
// cancelled: a websocket stream whose read was cancelled cannot be used again.
Task<void> read_loop(std::shared_ptr<Connection> connection, std::shared_ptr<Inbox> inbox) {
  auto& ws = *connection->socket;
  for (;;) {
    // A fresh buffer for each message, so every hand-over owns its own data.
    boost::beast::flat_buffer buffer;
    auto [error, size] = co_await ws.async_read(buffer, tuple_awaitable);
    (void)size;
    Incoming in;
    in.error = error;
    if (!error) {
      in.text = ws.got_text();
      in.data = boost::beast::buffers_to_string(buffer.data());
    }
    // The hand-over fails once the receiver has closed the inbox, and the loop then stops after
    // this read.
    auto [closed] = co_await inbox->async_send(error_code{}, std::move(in), tuple_awaitable);
    if (error || closed) co_return;
  }
}

struct Finish {
  // When the end-of-audio message went out.
  std::optional<Clock::time_point> ended;
};

// `%g` drops trailing zeros, so 15000 ms reads "15".
std::string end_wait_text(std::chrono::milliseconds wait) {
  auto seconds = static_cast<double>(wait.count()) / 1000.0;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", seconds);
  return std::string("receive: the service did not finish within ") + buffer + " s of the end of the audio";
}

Task<Result<void>> receive(std::shared_ptr<Connection> connection, std::shared_ptr<Session> session,
                           std::shared_ptr<std::atomic<std::size_t>> sent, Clock::time_point started, double base,
                           std::shared_ptr<Finish> finish) {
  const HearSettings settings = hear_settings();
  auto executor = co_await asio::this_coro::executor;
  // Up to 16 messages can wait before the read loop blocks on its hand-over.
  auto inbox = std::make_shared<Inbox>(executor, 16);
  asio::co_spawn(executor, read_loop(connection, inbox), logged{"live hearing read loop"});

  // Once the receiver ends, the read loop's hand-overs fail, so it ends with its read.
  struct Shut {
    std::shared_ptr<Inbox> inbox;
    ~Shut() {
      // Cancel and then close, so a hand-over in progress fails and later ones fail at once.
      inbox->cancel();
      inbox->close();
    }
  } shut{inbox};

  Lines lines;
  bool first_word_noted = false;
  // At the end of the stream everything pending is force-settled and published with no bound on
  // `heard_to`.
  auto end_of_stream = [&] {
    lines.settle(true);
    publish(*session, lines, std::numeric_limits<double>::infinity());
  };
  for (;;) {
    asio::steady_timer turn(executor, settings.turn);
    // The turn never cancels the read itself: the read loop owns it and hands over through the inbox.
    auto next = co_await next_or_turn<Incoming>(*inbox, turn);
    // Seconds of sound sent so far. Example: base 100 with 32000 samples sent gives 102.
    const double position = base + static_cast<double>(sent->load()) / kSampleRate;
    // Checked on every turn and after every message, so even a talkative service is cut off
    // `finish_wait` after the end of the audio.
    if (finish->ended && Clock::now() - *finish->ended >= settings.finish_wait) {
      // A service that never answers the end of the sound must not keep the session (and its grant).
      end_of_stream();
      co_return fail(end_wait_text(settings.finish_wait));
    }
    if (next.error) co_return fail("receive: " + next.error.message());
    if (!next.value) {
      // A turn with no message still settles and publishes. The bound `position - 2.0` keeps
      // `heard_to` two seconds behind the sound sent while spoken words wait.
      lines.settle(false);
      publish(*session, lines, position - 2.0);
      continue;
    }
    Incoming in = std::move(*next.value);
    if (in.error) {
      // A normal close counts as the end of the stream. Other read errors fail the receive.
      if (in.error == boost::beast::websocket::error::closed) {
        end_of_stream();
        co_return Result<void>();
      }
      co_return fail("receive: " + in.error.message());
    }
    // Binary messages are ignored.
    if (!in.text) continue;
    // Parsed without exceptions; unparsable text is skipped, and a non-object becomes an empty
    // object so the lookups below work.
    json message = json::parse(in.data, nullptr, false);
    if (message.is_discarded()) continue;
    if (!message.is_object()) message = json::object();
    // Any message carrying `error_code` ends the receive, for example with "service 400:
    // <message>".
    if (auto code = message.find("error_code"); code != message.end()) {
      auto text = message.find("error_message");
      std::string said = text != message.end() && text->is_string() ? text->get<std::string>() : "";
      co_return fail("service " + code->dump() + ": " + said);
    }
    // Counting words before and after `take` notes `first_word_ms` once, at the first message that
    // adds a word.
    const std::size_t words_before = lines.words.size();
    lines.take(message, base);
    if (!first_word_noted && lines.words.size() > words_before) {
      note(*session, "first_word_ms", ms_since(started));
      first_word_noted = true;
    }
    publish(*session, lines, position - 2.0);
    // Only a literal `true` in `finished` ends the stream.
    if (auto done = message.find("finished"); done != message.end() && *done == json(true)) {
      end_of_stream();
      co_return Result<void>();
    }
  }
}

Task<Result<void>> send_message(Connection& connection, std::string bytes, bool text) {
  auto& ws = *connection.socket;
  // The frame type is set before every write, so text and binary messages can alternate.
  ws.text(text);
  auto [error, size] = co_await ws.async_write(asio::buffer(bytes), tuple_awaitable);
  (void)size;
  if (error) co_return fail("send: " + error.message());
  co_return Result<void>();
}

bool poll_silent(Session& session, std::chrono::milliseconds limit) {
  auto last = session.with([](Heard& heard) { return heard.last_poll; });
  return Clock::now() - last > limit;
}

// Chunks are paced against `clock`, which advances by `kStep` per chunk whatever the write took,
// so the sound goes out in real time. `sent` is updated after each successful write. A stop, a
// poll silence, a lost remainder or an empty remainder all end in the same empty text message
// marking the end of the audio.
Task<Result<SenderEnd>> send_sound(std::shared_ptr<Connection> connection, std::shared_ptr<Session> session,
                                   std::vector<float> samples, std::shared_ptr<Pending> rest, Clock::time_point clock,
                                   std::shared_ptr<std::atomic<std::size_t>> sent, std::shared_ptr<Finish> finish) {
  const HearSettings settings = hear_settings();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pace(executor);
  SenderEnd end;
  std::size_t done = 0;
  bool stopped = false;
  while (!stopped) {
    while (done < samples.size()) {
      pace.expires_at(clock);
      co_await pace.async_wait(tuple_awaitable);
      clock += kStep;
      // Checked before each chunk, so a stop takes effect within one step.
      if (session->stop.load() || poll_silent(*session, settings.poll_silence)) {
        stopped = true;
        break;
      }
      const std::size_t until = std::min(done + kStepSamples, samples.size());
      auto step = pcm_of(std::span<const float>(samples).subspan(done, until - done));
      auto written = co_await send_message(*connection, std::move(step), false);
      if (!written) co_return std::move(written).take_error();
      done = until;
      sent->store(done);
    }
    if (stopped || !rest) break;
    // The remainder is still on its way: keep the stream alive while it comes.
    Pending::Outcome outcome;
    for (;;) {
      asio::steady_timer tick(executor, settings.keepalive);
      auto next = co_await next_or_turn<Pending::Outcome>(rest->channel, tick);
      if (next.value) {
        outcome = std::move(*next.value);
        break;
      }
      if (next.error) break;  // nothing more can come: the remainder is lost
      auto kept = co_await send_message(*connection, kKeepalive, true);
      if (!kept) co_return std::move(kept).take_error();
    }
    rest.reset();
    // No outcome, or a failed one, is recorded as the fetch error and sending ends normally.
    if (!outcome || !*outcome) {
      end.fetch_error = outcome ? (*outcome).error() : std::string("remainder lost");
      break;
    }
    auto& more = (*outcome)->samples;
    if (more.empty()) break;
    samples.insert(samples.end(), more.begin(), more.end());
    // If the remainder came late, pacing restarts from now instead of bursting the chunks that
    // fell behind.
    clock = std::max(clock, Clock::now());
  }
  auto ended = co_await send_message(*connection, std::string(), true);
  // Set even when the write failed, so the receiver's finish wait still starts counting.
  finish->ended = Clock::now();
  if (!ended) co_return std::move(ended).take_error();
  co_return end;
}

// A default-constructible holder, so each branch's result can travel through the parallel `&&`
// wait.
template <class T>
struct Slot {
  std::optional<T> value;
};

Task<Slot<Result<SenderEnd>>> sender_branch(std::shared_ptr<Connection> connection, std::shared_ptr<Session> session,
                                            std::vector<float> samples, std::shared_ptr<Pending> rest,
                                            Clock::time_point clock, std::shared_ptr<std::atomic<std::size_t>> sent,
                                            std::shared_ptr<Finish> finish) {
  Slot<Result<SenderEnd>> out;
  out.value.emplace(co_await send_sound(std::move(connection), std::move(session), std::move(samples),
                                        std::move(rest), clock, std::move(sent), std::move(finish)));
  co_return out;
}

Task<Slot<Result<void>>> receiver_branch(std::shared_ptr<Connection> connection, std::shared_ptr<Session> session,
                                         std::shared_ptr<std::atomic<std::size_t>> sent, Clock::time_point started,
                                         double base, std::shared_ptr<Finish> finish) {
  Slot<Result<void>> out;
  out.value.emplace(co_await receive(std::move(connection), std::move(session), std::move(sent), started, base,
                                     std::move(finish)));
  co_return out;
}

}  // namespace

std::string configuration_message(browser_bridge::Site site) {
  // Douyin and Bilibili hint only Chinese; other sites hint Vietnamese, English and Chinese. The
  // translation is always one-way into Vietnamese.
  const bool chinese_site = site == browser_bridge::Site::douyin || site == browser_bridge::Site::bilibili;
  json message = {
      {"audio_format", "pcm_s16le"},
      {"enable_endpoint_detection", true},
      {"enable_language_identification", true},
      {"language_hints", chinese_site ? json::array({"zh"}) : json::array({"vi", "en", "zh"})},
      {"model", "stt-rt-v5"},
      {"num_channels", 1},
      {"sample_rate", kSampleRate},
      {"translation", {{"target_language", "vi"}, {"type", "one_way"}}},
  };
  return message.dump();
}

// NaN becomes 0, and other values are clamped to [-1, 1] and truncated toward zero: 0.5 gives
// 16383, and -1 gives -32767.
std::int16_t pcm_sample(float x) {
  if (std::isnan(x)) return 0;
  const double clamped = std::clamp(static_cast<double>(x), -1.0, 1.0);
  return static_cast<std::int16_t>(std::trunc(clamped * 32767.0));
}

// Two bytes per sample, low byte first. Example: -1 becomes 0x8001, written as 01 80.
std::string pcm_of(std::span<const float> samples) {
  std::string out(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto v = static_cast<std::uint16_t>(pcm_sample(samples[i]));
    out[2 * i] = static_cast<char>(v & 0xff);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return out;
}

void Pending::deliver(Result<Speech> outcome) {
  // `try_send` never blocks; the outcome travels behind a shared pointer.
  channel.try_send(error_code{}, std::make_shared<Result<Speech>>(std::move(outcome)));
}

// The fetch runs on the io context and delivers exactly one outcome, turning an exception into a
// failed result.
std::shared_ptr<Pending> start_fetch(Task<Result<Speech>> fetch) {
  auto pending = std::make_shared<Pending>(runtime::io().get_executor());
  asio::co_spawn(
      runtime::io(),
      [pending, fetch = std::move(fetch)]() mutable -> Task<void> {
        // A fallback failure stands ready in case the fetch neither returns nor throws a
        // `std::exception`.
        Result<Speech> outcome = fail("sound fetch failed");
        try {
          outcome = co_await std::move(fetch);
        } catch (const std::exception& error) {
          outcome = fail(error.what());
        }
        pending->deliver(std::move(outcome));
      },
      logged{"live hearing sound fetch"});
  return pending;
}

Task<Result<void>> send_text(Connection& connection, std::string text) {
  return send_message(connection, std::move(text), true);
}

// Closes the TCP socket under the websocket and ignores any error; a connection without a socket
// is left alone.
void drop_connection(Connection& connection) {
  if (!connection.socket) return;
  error_code ignored;
  boost::beast::get_lowest_layer(*connection.socket).socket().close(ignored);
}

Task<void> close_connection(Connection& connection) {
  if (!connection.socket) co_return;
  auto executor = co_await asio::this_coro::executor;
  // A service that does not answer the close gets its socket closed under it.
  asio::steady_timer guard(executor, hear_settings().close_wait);
  guard.async_wait([&connection](error_code error) {
    if (!error) drop_connection(connection);
  });
  auto [error] = co_await connection.socket->async_close(boost::beast::websocket::close_code::normal,
                                                          tuple_awaitable);
  (void)error;
  // The cancelled guard's handler sees an error and does nothing. The socket is dropped either
  // way.
  guard.cancel();
  drop_connection(connection);
}

Task<Hearing> hear(std::shared_ptr<Connection> connection, std::shared_ptr<Session> session, std::vector<float> first,
                   std::shared_ptr<Pending> rest, Clock::time_point clock, double base,
                   std::shared_ptr<std::atomic<std::size_t>> sent) {
  using namespace asio::experimental::awaitable_operators;
  auto finish = std::make_shared<Finish>();
  // A message larger than `max_message` fails the read, and that failure ends the receive.
  connection->socket->read_message_max(hear_settings().max_message);
  // Both branches run until each completes, and both results are kept.
  auto [sender, receiver] =
      co_await (sender_branch(connection, session, std::move(first), std::move(rest), clock, sent, finish) &&
                receiver_branch(connection, session, sent, clock, base, finish));
  Hearing out;
  out.sender = std::move(*sender.value);
  out.receiver = std::move(*receiver.value);
  co_return out;
}

}  // namespace quorvane::live_hear
