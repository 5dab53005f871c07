/*
 * Runs live-hearing sessions from start to finish. `start` registers a session under a random hex
 * id in the process-wide list, evicting the oldest past kMaxSessions, and spawns `run_session` on
 * the runtime's io context. The session task runs the grant, the first-stretch fetch and the
 * connect step side by side, and `GrantShare` lets the connect step upgrade as soon as a key
 * arrives. It then either stops early or streams on the connection's strand while the remainder is
 * fetched. `poll` and `publish` meet only under the session's lock, and the grant is given back on
 * every path.
 */
#include "src/live/session.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/setting.hpp"
#include "shell/runtime.hpp"
#include "src/account/account.hpp"
#include "src/live/compact.hpp"
#include "src/live/connect.hpp"
#include "src/live/lines.hpp"
#include "src/live/stream.hpp"

namespace quorvane::live_hear {

namespace {

namespace asio = boost::asio;
using asio::use_awaitable;

// Allocated with new and never deleted, so the setting stays usable even during static
// destruction.
Setting<HearSettings>& settings_held() {
  static auto& held = *new Setting<HearSettings>;
  return held;
}

Setting<SoundSource>& source_held() {
  static auto& held = *new Setting<SoundSource>;
  return held;
}

// Never negative, so a reversed time pair reads as 0 ms.
std::int64_t ms_since(Clock::time_point from) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
  return d < 0 ? 0 : d;
}

// Whole samples of a span of seconds; negative spans are none.
std::size_t samples_in(double seconds) {
  // Example: 2.5 s gives 40000 samples. NaN and negative spans fail the `> 0` test and give 0.
  const double samples = seconds * kSampleRate;
  if (!(samples > 0)) return 0;
  // The cap at half the maximum keeps `skip + count` in `speech_from` from overflowing.
  if (samples >= static_cast<double>(std::numeric_limits<std::size_t>::max() / 2)) return std::numeric_limits<std::size_t>::max() / 2;
  return static_cast<std::size_t>(samples);
}

// A branch's outcome and its own duration (the parallel wait needs default-constructible values).
template <class T>
struct Timed {
  std::optional<T> value;
  std::int64_t ms = 0;
};

// The grant's outcome, shared by the grant branch with the connect branch, which upgrades as soon as
// a key is there, and with the session's own clean-up, which releases it on every path.
class GrantShare {
 public:
  // Capacity one keeps the single signal sent by `settle` even when nobody is waiting yet.
  explicit GrantShare(asio::any_io_executor executor) : signal_(std::move(executor), 1) {}

  void settle(Result<account::WatchGrant> outcome) {
    {
      // The lock is released before signalling, so a woken waiter can take it at once.
      std::lock_guard lock(mutex_);
      outcome_.emplace(std::move(outcome));
    }
    signal_.try_send(boost::system::error_code{});
  }
  // The outcome, once settled.
  Task<Result<account::WatchGrant>> outcome() {
    // A caller that finds the outcome already settled never touches the channel. Only one that
    // finds it unsettled consumes the buffered signal.
    if (!settled()) co_await signal_.async_receive(use_awaitable);
    std::lock_guard lock(mutex_);
    co_return *outcome_;
  }
  bool settled() {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
  }
  // The key held, if one was granted and not yet given back; taking it makes the caller the one
  // who releases it.
  std::optional<account::WatchGrant> take() {
    std::lock_guard lock(mutex_);
    // Nothing is handed out for an unsettled or failed grant, or a second time, so each key has at
    // most one releaser.
    if (!outcome_ || !*outcome_ || taken_) return std::nullopt;
    taken_ = true;
    return **outcome_;
  }

 private:
  std::mutex mutex_;
  std::optional<Result<account::WatchGrant>> outcome_;
  bool taken_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

// Exceptions are folded into a failed result, so the parallel `&&` wait sees a normal completion
// and does not cancel its sibling branches. The share is settled on every path, so a connect
// branch waiting on it always wakes.
Task<Timed<Result<account::WatchGrant>>> grant_branch(std::shared_ptr<GrantShare> share) {
  auto began = Clock::now();
  Timed<Result<account::WatchGrant>> out;
  try {
    out.value.emplace(co_await account::watch_grant());
  } catch (const std::exception& failure) {
    out.value.emplace(fail(std::string("live hearing failed: ") + failure.what()));
  }
  out.ms = ms_since(began);
  share->settle(*out.value);
  co_return out;
}

// The outcome of a fetch running on its own, or `sound_timeout` once `limit` has passed; the fetch
// is not cancelled then, its result is dropped.
Task<Result<Speech>> within(std::shared_ptr<Pending> pending, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever finishes first wins and the other wait is cancelled. Cancelling the receive leaves
  // the fetch running, and its later delivery is never read.
  auto first = co_await (pending->channel.async_receive(use_awaitable) || timer.async_wait(use_awaitable));
  if (first.index() == 1) co_return fail(kSoundTimeout);
  auto outcome = std::get<0>(std::move(first));
  // An empty outcome pointer is reported as a timeout too.
  if (!outcome) co_return fail(kSoundTimeout);
  co_return std::move(*outcome);
}

Task<Timed<Result<Speech>>> first_sound_branch(browser_bridge::Site site, std::string clip_id,
                                               std::vector<std::string> sound, double from, double to) {
  auto began = Clock::now();
  Timed<Result<Speech>> out;
  // Only four seconds are fetched, but everything up to `to` is kept. Example: for the window
  // [100, 130) it fetches [100, 104) and keeps whatever of [100, 130) the returned stretch holds.
  auto pending = start_fetch(speech_from(site, std::move(clip_id), std::move(sound), from, from + 4.0, to));
  out.value.emplace(co_await within(std::move(pending), hear_settings().first_sound));
  out.ms = ms_since(began);
  co_return out;
}

Task<Result<Speech>> rest_fetch(browser_bridge::Site site, std::string clip_id, std::vector<std::string> sound,
                                double from, double to) {
  // Fetches from the first stretch's end to the window's end and keeps it all.
  auto pending = start_fetch(speech_from(site, std::move(clip_id), std::move(sound), from, to, to));
  co_return co_await within(std::move(pending), hear_settings().rest_sound);
}

// The connect step: lookup, TCP and TLS, then, as soon as the grant is in, the upgrade with its key,
// so that the upgrade's round trip overlaps the fetch of the first sound. Without a grant the
// connection stays as TLS left it, for the session to close. `ms` covers connect and upgrade, not the
// wait for the grant.
struct Linked {
  std::optional<Result<Connection>> value;
  bool upgraded = false;
  std::int64_t ms = 0;
};

// The grant is awaited only after TCP and TLS are up, so both proceed together. A failed grant
// leaves `upgraded` false and the connection unupgraded.
Task<Linked> connect_branch(std::shared_ptr<GrantShare> share) {
  Linked out;
  auto [connection, ms] = co_await connect();
  out.ms = ms;
  if (connection) {
    auto grant = co_await share->outcome();
    if (grant) {
      const auto began = Clock::now();
      auto upgraded = co_await upgrade(*connection, grant->api_key);
      out.ms += ms_since(began);
      if (!upgraded) {
        // A failed upgrade closes the socket, and the branch reports the upgrade's error in place
        // of the connection.
        drop_connection(*connection);
        connection = Result<Connection>(std::move(upgraded).take_error());
      } else {
        out.upgraded = true;
      }
    }
  }
  out.value.emplace(std::move(connection));
  co_return out;
}

struct Window {
  browser_bridge::Site site;
  std::string clip_id;
  std::vector<std::string> sound;
  double from = 0, to = 0;
};

// Steps that run on the connection's strand once grant, sound and upgraded connection are in: the
// configuration message and the hearing. The error, if any.
Task<std::optional<std::string>> stream_on(std::shared_ptr<Connection> connection, std::shared_ptr<Session> session,
                                           browser_bridge::Site site, std::vector<float> first,
                                           std::shared_ptr<Pending> rest, double base) {
  auto configured = co_await send_text(*connection, configuration_message(site));
  if (!configured) {
    drop_connection(*connection);
    co_return configured.error();
  }
  const auto started = Clock::now();
  session->with([&](Heard& heard) { heard.started = started; });
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  Hearing hearing = co_await hear(connection, session, std::move(first), std::move(rest), started, base, sent);
  if (hearing.sender) co_await close_connection(*connection);
  drop_connection(*connection);
  const double heard_to = base + static_cast<double>(sent->load()) / kSampleRate;
  session->with([&](Heard& heard) { heard.heard_to = heard_to; });
  if (!hearing.receiver) co_return hearing.receiver.error();
  if (!hearing.sender) co_return hearing.sender.error();
  if (hearing.sender->fetch_error) co_return *hearing.sender->fetch_error;
  co_return std::nullopt;
}

// Gives the key back, unless it was never granted or is already given back.
Task<void> release(GrantShare& share) {
  if (auto grant = share.take()) co_await account::soniox_release(grant->grant_id);
}

// An upgraded connection says goodbye; one that never was is simply closed.
Task<void> close_unused(std::shared_ptr<Connection> connection, bool upgraded) {
  if (!connection) co_return;
  if (upgraded) {
    auto strand = connection->socket->get_executor();
    co_await asio::co_spawn(strand, close_connection(*connection), use_awaitable);
  }
  drop_connection(*connection);
}

Task<std::optional<std::string>> decide_and_hear(std::shared_ptr<Session> session, std::shared_ptr<GrantShare> share,
                                                 Window window, Clock::time_point began) {
  using namespace asio::experimental::awaitable_operators;
  // The three branches run concurrently; the whole expression completes only when all three have.
  auto [granted, first, connected] =
      co_await (grant_branch(share) &&
                first_sound_branch(window.site, window.clip_id, window.sound, window.from, window.to) &&
                connect_branch(share));
  note(*session, "grant_ms", granted.ms);
  note(*session, "sound_ms", first.ms);
  note(*session, "connect_ms", connected.ms);
  // `connect_branch` always fills `value`, so the dereference holds.
  Result<Connection>& opened = *connected.value;
  // The whole connect step's timings, upgrade included; a connection never upgraded has none.
  if (opened && connected.upgraded) note(*session, "connect", opened->timings);

  const Result<account::WatchGrant>& grant = *granted.value;
  std::shared_ptr<Connection> connection;
  if (opened) connection = std::make_shared<Connection>(std::move(*opened));
  Result<Speech>& sound = *first.value;
  std::optional<std::string> early;
  // Checks run in order: a failed sound fetch first, then an empty first stretch, then a failed
  // grant. So with both the sound and the grant failed, the sound's error is reported.
  if (!sound)
    early = sound.error();
  else if (sound->samples.empty())
    early = kNoSound;  // a grant's failure is then not what the user needs to hear about
  else if (!grant)
    early = grant.error();
  // Early exits still close any connection and give the key back.
  if (early) {
    co_await close_unused(std::move(connection), connected.upgraded);
    co_await release(*share);
    co_return early;
  }

  std::shared_ptr<Pending> rest;
  // The remainder is fetched only when the first stretch falls more than 0.05 s short. Example:
  // end 104 and to 130 start a fetch of [104, 130).
  if (sound->end < window.to - 0.05)
    rest = start_fetch(rest_fetch(window.site, window.clip_id, window.sound, sound->end, window.to));

  std::optional<std::string> error;
  if (!connection) {
    // With no connection the remainder, if started, is left to finish unread.
    error = opened.error();
  } else {
    auto strand = connection->socket->get_executor();
    // The stream runs on the socket's own executor, so all websocket operations share one strand.
    error = co_await asio::co_spawn(
        strand, stream_on(connection, session, window.site, std::move(sound->samples), std::move(rest), window.from),
        use_awaitable);
  }
  // Reached after streaming whatever its result, so the key goes back before `total_ms` is noted.
  co_await release(*share);
  note(*session, "total_ms", ms_since(began));
  co_return error;
}

Task<std::optional<std::string>> session_body(std::shared_ptr<Session> session, Window window, Clock::time_point began) {
  // The share is created here, outside the `try`, so the failure path below can still release its
  // key.
  auto share = std::make_shared<GrantShare>(co_await asio::this_coro::executor);
  std::string failed;
  try {
    co_return co_await decide_and_hear(session, share, std::move(window), began);
  } catch (const std::exception& failure) {
    failed = std::string("live hearing failed: ") + failure.what();
  }
  // A key granted before the failure is given back all the same.
  if (share->settled()) {
    co_await release(*share);
  } else {
    // The grant may still be on its way; it is not waited for, and a key it brings is not held.
    asio::co_spawn(co_await asio::this_coro::executor,
                   [share]() -> Task<void> {
                     co_await share->outcome();
                     co_await release(*share);
                   },
                   asio::detached);
  }
  // Holds the failure text; reached only when `decide_and_hear` threw.
  co_return failed;
}

// Always marks the session done, even after a failure, so a poller learns the task has ended.
// Errors are logged and stored for the next poll.
Task<void> run_session(std::shared_ptr<Session> session, Window window) {
  const auto began = Clock::now();
  std::optional<std::string> error;
  try {
    error = co_await session_body(session, std::move(window), began);
  } catch (const std::exception& failure) {
    error = std::string("live hearing failed: ") + failure.what();
  }
  session->with([&](Heard& heard) {
    if (error) {
      log_line("live hearing " + session->id + ": " + *error);
      heard.error = error;
    }
    heard.done = true;
  });
}

// Two lowercase digits per byte, high nibble first. For example 0xa5 becomes "a5", and 16 bytes
// make a 32-character id.
std::string hex_of(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

HearSettings hear_settings() { return settings_held().get(); }
void set_hear_settings(const HearSettings& settings) { settings_held().set(settings); }

void set_sound_source(SoundSource source) { source_held().set(std::move(source)); }

// Leaked like the settings, so the list outlives static destruction.
SessionList& SESSIONS() {
  static auto& list = *new SessionList;
  return list;
}

Result<json> start(browser_bridge::Site site, std::string clip_id, std::vector<std::string> sound, double from,
                   double seconds) {
  unsigned char bytes[16];
  // Without entropy no id is made and no session starts.
  if (::getentropy(bytes, sizeof bytes) != 0) return fail(kNoRandom);
  auto made = std::make_shared<Session>();
  made->id = hex_of(bytes, sizeof bytes);
  // `last_poll` starts now, so the poll-silence limit counts from the start. `heard_to` begins at
  // the window's start.
  made->heard.last_poll = Clock::now();
  made->heard.heard_to = from;
  {
    auto& sessions = SESSIONS();
    std::lock_guard lock(sessions.mutex);
    // Evicted sessions are only told to stop. Their task still holds its own pointer and winds
    // down, but `poll` no longer finds them.
    while (sessions.list.size() >= kMaxSessions) {
      sessions.list.front().second->stop.store(true);
      sessions.list.pop_front();
    }
    sessions.list.emplace_back(made->id, made);
  }
  Window window{site, std::move(clip_id), std::move(sound), from, from + seconds};
  // Fire and forget: the reply returns at once, before any grant, sound or connection.
  asio::co_spawn(runtime::io(), run_session(made, std::move(window)), logged{"live hearing"});
  return json{{"session", made->id}, {"from", from}, {"to", from + seconds}};
}

std::shared_ptr<Session> session(const std::string& id) {
  auto& sessions = SESSIONS();
  std::lock_guard lock(sessions.mutex);
  for (auto& [key, value] : sessions.list)
    if (key == id) return value;
  return nullptr;
}

// Each poll refreshes `last_poll`, which keeps the sender sending. Counts past the end return
// empty arrays: asking from word 10 when 7 exist gives [].
Result<json> poll(const std::string& id, std::size_t words_from, std::size_t lines_from) {
  auto found = session(id);
  if (!found) return fail(kSessionGone);
  return found->with([&](Heard& heard) {
    heard.last_poll = Clock::now();
    json words = json::array();
    for (std::size_t i = std::min(words_from, heard.words.size()); i < heard.words.size(); ++i)
      words.push_back(heard.words[i]);
    json lines = json::array();
    for (std::size_t i = std::min(lines_from, heard.lines.size()); i < heard.lines.size(); ++i)
      lines.push_back(heard.lines[i]);
    return Result<json>(json{{"words", std::move(words)},
                             {"lines", std::move(lines)},
                             {"heard_to", heard.heard_to},
                             {"done", heard.done},
                             {"error", heard.error ? json(*heard.error) : json(nullptr)},
                             {"timing", heard.timing}});
  });
}

void stop(const std::string& id) {
  if (auto found = session(id)) found->stop.store(true);
}

// Creating a thread can throw `std::system_error`; that is swallowed here.
void warm() {
  try {
    std::thread([] { warm_up(); }).detach();
  } catch (const std::system_error&) {
    // Without the warm-up a session still connects, only a little later.
  }
}

void note(Session& session, const std::string& name, json value) {
  session.with([&](Heard& heard) { heard.timing[name] = std::move(value); });
}

// The builder's words and lines are moved into `heard` and cleared, so each is published once.
// `first_line_ms` is noted only for the first batch of lines, and only once `started` is set.
void publish(Session& session, Lines& lines, double bound) {
  session.with([&](Heard& heard) {
    for (auto& word : lines.words) heard.words.push_back(std::move(word));
    lines.words.clear();
    if (heard.lines.empty() && !lines.ready.empty() && heard.started)
      heard.timing["first_line_ms"] = ms_since(*heard.started);
    for (auto& line : lines.ready) heard.lines.push_back(std::move(line));
    lines.ready.clear();
    double candidate = 0;
    if (!heard.words.empty()) {
      const json& last = heard.words.back();
      // The last word's third element is its end in milliseconds, so 12345 becomes 12.345 s.
      if (last.is_array() && last.size() > 2 && last[2].is_number()) candidate = last[2].get<double>() / 1000.0;
    }
    // Only when no spoken word or sentence waits does `heard_to` move to the earliest interim
    // start, capped by `bound`. Example: bound 18 and interim start 15 give 15. With no interim
    // tokens it is `bound` itself.
    if (lines.source_words.empty() && lines.sentences.empty())
      candidate = std::max(candidate, std::min(bound, lines.interim_start.value_or(std::numeric_limits<double>::infinity())));
    // `heard_to` only ever grows, and an infinite candidate leaves it unchanged.
    if (std::isfinite(candidate) && candidate > heard.heard_to) heard.heard_to = candidate;
  });
}

// With no source registered it fails as unreadable. Decoding and resampling run on the blocking
// pool, off the io threads.
Task<Result<Speech>> speech_from(browser_bridge::Site site, std::string clip_id, std::vector<std::string> sound,
                                 double fetch_start, double fetch_end, double keep_until) {
  SoundSource source = source_held().get();
  if (!source) co_return fail(kSoundUnreadable);
  auto stretch = co_await source(site, std::move(clip_id), std::move(sound), fetch_start, fetch_end);
  if (!stretch) co_return std::move(stretch).take_error();
  auto decode = [bytes = std::move(stretch->bytes)]() -> std::optional<std::vector<float>> {
    auto decoded = compact::decoded(bytes, "aac");
    if (!decoded) return std::nullopt;
    return compact::resampled(decoded->samples, decoded->rate);
  };
  auto samples = co_await runtime::blocking(std::move(decode));
  if (!samples) co_return fail(kSoundUnreadable);
  // The stretch may begin before `fetch_start`. Example: a stretch beginning at 98.0 with
  // fetch_start 100 skips 32000 samples, and keep_until 130 keeps up to 480000 after that.
  const std::size_t skip = samples_in(fetch_start - stretch->begins);
  const std::size_t count = samples_in(keep_until - fetch_start);
  Speech out;
  if (skip < samples->size()) {
    const std::size_t until = std::min(samples->size(), skip + count);
    out.samples.assign(samples->begin() + static_cast<std::ptrdiff_t>(skip),
                       samples->begin() + static_cast<std::ptrdiff_t>(until));
  }
  // The end follows the samples actually kept. If the skip runs past the decoded data, nothing is
  // kept and the end equals `fetch_start`.
  out.end = fetch_start + static_cast<double>(out.samples.size()) / kSampleRate;
  co_return out;
}

}  // namespace quorvane::live_hear
