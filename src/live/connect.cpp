/*
 * Opens the live connection in two stages that callers run in order: connect() gets the service's
 * addresses through a process-wide cache, races staggered TCP attempts and completes TLS, then
 * upgrade() performs the websocket handshake with the bearer key on the same socket. Each stage
 * runs on a strand and reports through a shared outcome object, so detached helpers that outlive
 * their caller (a late lookup, losing TCP attempts) write only into memory they co-own. The
 * address cache, the settings and the TLS context are never-destroyed singletons shared by every
 * session and by warm_up(), which can fill the cache before the first connection. Durations
 * measured along the way go into the connection's timings JSON.
 */
#include "src/live/connect.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>
#include <algorithm>
#include <mutex>

#include "base/speech_address.hpp"
#include "shell/runtime.hpp"

namespace quorvane::live_hear {

namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

// Elapsed time truncated to whole milliseconds: 1.9 ms reads as 1.
std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The cache of the service's addresses; the lock is held only to copy or replace the entry.
struct Stored {
  // When the list was stored; addresses() compares its age with fresh_for.
  Clock::time_point at;
  Endpoints list;
};
struct AddressCache {
  std::mutex mutex;
  std::optional<Stored> entry;
};
// Process-wide and never destroyed, as are the settings and the TLS context below: a session still
// connecting when the process exits must not meet them torn down.
AddressCache& ADDRESSES() {
  static auto& cache = *new AddressCache;
  return cache;
}
// Returns a copy so no lock is held across a lookup; another thread may replace the entry
// meanwhile.
std::optional<Stored> stored() {
  auto& cache = ADDRESSES();
  std::lock_guard lock(cache.mutex);
  return cache.entry;
}

// Host and port of the live connection: the address setting's, 443 unless it names one, always TLS.
Result<ServiceAddress> endpoint_address() {
  auto address = service_address(service_url());
  if (!address) return address;
  if (!address->port_named) address->port = "443";
  return address;
}

// The Host header: the port is named unless it is the default one.
std::string host_header(const Connection& c) {
  // A colon can only come from an IPv6 literal, which the header needs in brackets: host ::1 on
  // port 8443 gives [::1]:8443, while a name on port 443 stays bare.
  std::string host = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
  return c.port == "443" ? host : host + ":" + c.port;
}

// True for IPv4 and IPv6 literals; used to keep addresses out of SNI.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

asio::awaitable<Result<Endpoints>> system_lookup(std::string host, std::string port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code error;
  // The error is taken as a value, so a failed lookup becomes a failed Result instead of an
  // exception.
  auto found = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return fail(error.message());
  Endpoints list;
  for (const auto& entry : found) list.push_back(entry.endpoint());
  co_return list;
}

// A lookup under a limit. The lookup runs on its own and its late answer is dropped: a system
// lookup cannot be cancelled, and the session must not wait for it.
struct Lookup {
  // The timer shares the strand so the resolving task can cancel it without racing the waiter.
  explicit Lookup(Strand s) : strand(s), signal(s) {}
  Strand strand;
  asio::steady_timer signal;
  std::optional<Result<Endpoints>> answer;  // touched on the strand only
};

asio::awaitable<void> wait_lookup(std::shared_ptr<Lookup> lookup, std::chrono::milliseconds limit) {
  // The check and the start of the wait run on the strand with no suspension between them, so an
  // answer cannot slip in after the check; without it, an answer that came first would leave the
  // wait running to the full limit, since cancelling an idle timer does nothing.
  if (lookup->answer) co_return;
  lookup->signal.expires_after(limit);
  boost::system::error_code ignored;
  // Ends at the limit or early when the answering task cancels the timer; which one happened is
  // read later from whether answer is set.
  co_await lookup->signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// nullopt: out of time.
asio::awaitable<std::optional<Result<Endpoints>>> lookup_within(std::string host, std::string port,
                                                               std::chrono::milliseconds limit) {
  auto lookup = std::make_shared<Lookup>(asio::make_strand(runtime::io()));
  // A resolver placed in the settings replaces the system one.
  Resolver resolve = connect_settings().resolve ? connect_settings().resolve : Resolver(system_lookup);
  // Holds the lookup by shared pointer so a late answer still has somewhere to land after
  // lookup_within has returned.
  auto run = [lookup, resolve, host, port]() -> asio::awaitable<void> {
    Result<Endpoints> answer = fail("no answer");
    // A throwing resolver becomes a failed Result, so the task always stores an answer and wakes
    // the waiter.
    try {
      answer = co_await resolve(host, port);
    } catch (const std::exception& e) {
      answer = fail(e.what());
    }
    lookup->answer.emplace(std::move(answer));
    // Wakes wait_lookup early; after the limit has passed it changes nothing.
    lookup->signal.cancel();
  };
  asio::co_spawn(lookup->strand, std::move(run), asio::detached);
  auto wait = wait_lookup(lookup, limit);
  co_await asio::co_spawn(lookup->strand, std::move(wait), asio::use_awaitable);
  // Read on the strand as well.
  auto take = [lookup]() -> asio::awaitable<std::optional<Result<Endpoints>>> { co_return lookup->answer; };
  // Empty when the limit passed first, even if the answer arrives a moment later.
  co_return co_await asio::co_spawn(lookup->strand, take(), asio::use_awaitable);
}

// Staggered TCP attempts; every member is touched on the strand only.
struct Race {
  // One stream and one delay timer per endpoint, all on the strand, so winner and finished need no
  // lock.
  Race(Strand s, std::size_t n) : strand(s), decided(s) {
    for (std::size_t i = 0; i < n; ++i) {
      streams.push_back(std::make_unique<beast::tcp_stream>(s));
      delays.push_back(std::make_unique<asio::steady_timer>(s));
    }
  }
  Strand strand;
  std::vector<std::unique_ptr<beast::tcp_stream>> streams;
  std::vector<std::unique_ptr<asio::steady_timer>> delays;
  std::optional<std::size_t> winner;
  std::size_t finished = 0;
  asio::steady_timer decided;

  // The waiter may stop once a connection won or every attempt, failed or cancelled, has ended.
  bool over() const { return winner || finished == streams.size(); }
};

asio::awaitable<void> attempt(std::shared_ptr<Race> race, std::size_t i, tcp::endpoint endpoint,
                              std::chrono::milliseconds stagger, std::chrono::milliseconds limit) {
  boost::system::error_code error;
  if (i > 0) {
    // Attempt i starts i staggers after the first: with a 250 ms stagger, the third attempt (i =
    // 2) waits 500 ms. A cancelled delay means another attempt won, which the winner check below
    // catches.
    race->delays[i]->expires_after(stagger * static_cast<int>(i));
    co_await race->delays[i]->async_wait(asio::redirect_error(asio::use_awaitable, error));
  }
  if (!race->winner) {
    // The tcp_stream's own expiry bounds the connect; running out ends it with an error like any
    // other failure.
    race->streams[i]->expires_after(limit);
    co_await race->streams[i]->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
    // The winner check also covers a success that completes after another attempt already won.
    if (!error && !race->winner) {
      race->winner = i;
      // Cleared so the expiry cannot later close the socket handed on to TLS.
      race->streams[i]->expires_never();
      // The first connection wins; the others stop now and their sockets close.
      for (std::size_t j = 0; j < race->streams.size(); ++j) {
        if (j == i) continue;
        race->delays[j]->cancel();
        // Closing aborts a pending connect, which then completes with an error and counts itself
        // as finished.
        race->streams[j]->close();
      }
    }
  }
  // Every attempt counts itself once, win or lose, so over() turns true when the last one ends.
  ++race->finished;
  // Wakes wait_race; cancelling a timer nobody waits on changes nothing.
  if (race->over()) race->decided.cancel();
}

asio::awaitable<void> wait_race(std::shared_ptr<Race> race) {
  // The same check-before-wait as wait_lookup: all attempts may already have ended, and a cancel
  // that came first would be lost.
  if (race->over()) co_return;
  // No deadline of its own: each attempt is bounded by its limit, so the race ends when they do.
  race->decided.expires_at(Clock::time_point::max());
  boost::system::error_code ignored;
  co_await race->decided.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

struct Outcome {
  std::optional<Result<Connection>> connection;
};

asio::awaitable<void> connect_on(Strand strand, std::shared_ptr<Outcome> out, Clock::time_point start) {
  // A copy, so a change to the settings during this connection does not affect it.
  auto settings = connect_settings();
  auto tls = TLS();
  auto address = endpoint_address();
  if (!address) {
    out->connection.emplace(std::move(address).take_error());
    co_return;
  }
  // Cached lists are stored IPv4 first, so the earliest attempts go to IPv4 addresses.
  auto list = co_await addresses();
  if (!list) {
    out->connection.emplace(std::move(list).take_error());
    co_return;
  }
  // Everything so far, address parsing included, counts as lookup time.
  std::int64_t lookup_ms = ms_since(start);

  auto race = std::make_shared<Race>(strand, list->size());
  if (list->size() == 1) {
    // Nothing to race: the one attempt runs right here, without a hand-over between tasks.
    co_await attempt(race, 0, list->front(), settings.stagger, settings.attempt);
  } else {
    for (std::size_t i = 0; i < list->size(); ++i)
      asio::co_spawn(strand, attempt(race, i, (*list)[i], settings.stagger, settings.attempt), asio::detached);
    co_await wait_race(race);
  }
  // No winner also covers an empty list, whose race is over before it starts.
  if (!race->winner) {
    out->connection.emplace(fail(kConnectFailed));
    co_return;
  }
  // The race alone, measured from the end of the lookup.
  std::int64_t tcp_ms = ms_since(start) - lookup_ms;
  bool ipv6 = (*list)[*race->winner].address().is_v6();
  beast::tcp_stream stream = std::move(*race->streams[*race->winner]);
  boost::system::error_code error;
  stream.socket().set_option(tcp::no_delay(true), error);  // a failure only costs latency

  auto tls_start = Clock::now();
  Connection c;
  c.host = address->host;
  c.port = address->port;
  c.target = address->target;
  // The socket is built over the process-wide TLS context, which is never destroyed.
  c.socket = std::make_unique<Socket>(std::move(stream), *tls);
  auto& secure = c.socket->next_layer();
  SSL* ssl = secure.native_handle();
  // SNI names a host, never an address.
  if (!is_ip_literal(c.host) && !SSL_set_tlsext_host_name(ssl, c.host.c_str())) {
    out->connection.emplace(fail("handshake: the host name cannot be sent"));
    co_return;
  }
  // OpenSSL checks no name unless told: without this any trusted certificate would do.
  secure.set_verify_mode(asio::ssl::verify_peer);
  secure.set_verify_callback(asio::ssl::host_name_verification(c.host));
  // The limit is set on the TCP layer because the TLS stream has no deadline of its own; it is
  // cleared right after so it cannot fire later.
  beast::get_lowest_layer(*c.socket).expires_after(settings.handshake);
  co_await secure.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, error));
  beast::get_lowest_layer(*c.socket).expires_never();
  // The tcp_stream reports its expired deadline as beast's timeout error, which gets its own error
  // text.
  if (error == beast::error::timeout) {
    out->connection.emplace(fail(kHandshakeTimeout));
    co_return;
  }
  if (error) {
    out->connection.emplace(fail("handshake: " + error.message()));
    co_return;
  }
  // What remains of the shared limit carries over to upgrade(); it may be zero or negative, which
  // upgrade() reports as a timeout. An 8,000 ms limit and a 3,000 ms TLS handshake leave 5,000 ms.
  c.handshake_left = settings.handshake - (Clock::now() - tls_start);
  // tls_ms takes the rest of the time since start, so the three durations add up to the whole
  // step.
  c.timings = json{{"ipv6", ipv6}, {"lookup_ms", lookup_ms}, {"tcp_ms", tcp_ms},
                   {"tls_ms", ms_since(start) - lookup_ms - tcp_ms}};
  out->connection.emplace(std::move(c));
}

// Runs on the socket's strand; the result travels through out because the spawning side awaits
// only completion.
asio::awaitable<void> upgrade_on(Connection& c, std::string authorization, std::shared_ptr<Result<void>> out) {
  auto start = Clock::now();
  auto settings = connect_settings();
  if (c.handshake_left <= Clock::duration::zero()) {
    *out = fail(kHandshakeTimeout);
    co_return;
  }
  auto& ws = *c.socket;
  // The key reaches the request only through this decorator, never through an error text.
  ws.set_option(websocket::stream_base::decorator([authorization = std::move(authorization)](websocket::request_type& r) {
    r.set(beast::http::field::authorization, authorization);
  }));
  // The upgrade gets only what TLS left of the shared limit.
  beast::get_lowest_layer(ws).expires_after(c.handshake_left);
  boost::system::error_code error;
  co_await ws.async_handshake(host_header(c), c.target, asio::redirect_error(asio::use_awaitable, error));
  beast::get_lowest_layer(ws).expires_never();
  // The decorator holds the key; it has done its work.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  // Subtracts the upgrade's time but stops at zero, so handshake_left never turns negative here.
  c.handshake_left -= std::min<Clock::duration>(c.handshake_left, Clock::now() - start);
  if (error == beast::error::timeout) {
    *out = fail(kHandshakeTimeout);
    co_return;
  }
  if (error) {
    *out = fail("handshake: " + error.message());
    co_return;
  }
  // A peer that goes silent (a half-open connection) ends the stream instead of holding it forever.
  websocket::stream_base::timeout timeout;
  timeout.handshake_timeout = settings.handshake;  // the closing handshake
  timeout.idle_timeout = settings.idle;
  timeout.keep_alive_pings = true;
  // These websocket timeouts take over from the TCP layer's expiry, cleared above; the idle limit
  // ends a silent stream, while the pings keep a quiet but live one open.
  ws.set_option(timeout);
  // The upgrade's time is added to tls_ms when timings exist, so callers see TLS and upgrade
  // together.
  if (c.timings.is_object())
    c.timings["tls_ms"] = c.timings.value("tls_ms", std::int64_t{0}) + ms_since(start);
  *out = Result<void>();
}

}  // namespace

ConnectSettings& connect_settings() {
  static auto& settings = *new ConnectSettings;
  return settings;
}

std::shared_ptr<asio::ssl::context> TLS() {
  // Built once, by the language's thread-safe static initialisation; callers share the one context
  // through copies of the pointer.
  static auto& context = *new std::shared_ptr<asio::ssl::context>([] {
    auto made = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(made->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(made->native_handle(), TLS1_3_VERSION);
    boost::system::error_code ignored;  // a store that cannot be read trusts nothing more
    made->set_default_verify_paths(ignored);
    made->set_verify_mode(asio::ssl::verify_peer, ignored);
    return made;
  }());
  return context;
}

asio::awaitable<std::pair<Result<Connection>, std::int64_t>> connect() {
  auto start = Clock::now();
  // A fresh strand per connection; the race, the stream and the TLS socket all use it, so it
  // becomes the socket's executor.
  auto strand = asio::make_strand(runtime::io());
  auto out = std::make_shared<Outcome>();
  co_await asio::co_spawn(strand, connect_on(strand, out, start), asio::use_awaitable);
  // A missing outcome still yields a Result, reported as connect_failed.
  Result<Connection> result = out->connection ? std::move(*out->connection) : Result<Connection>(fail(kConnectFailed));
  co_return std::pair<Result<Connection>, std::int64_t>(std::move(result), ms_since(start));
}

asio::awaitable<Result<void>> upgrade(Connection& connection, std::string api_key) {
  // A connection whose connect failed has no socket.
  if (!connection.socket) co_return fail("handshake: no connection");
  auto out = std::make_shared<Result<void>>();
  // Spawned on the socket's executor so the handshake runs on the strand that owns the stream.
  co_await asio::co_spawn(connection.socket->get_executor(), upgrade_on(connection, "Bearer " + api_key, out),
                          asio::use_awaitable);
  co_return *out;
}

asio::awaitable<Result<Endpoints>> addresses() {
  auto settings = connect_settings();
  auto copy = stored();
  // The age is floored to whole seconds before comparing: with fresh_for at 1,800,000 ms, an entry
  // 1,799.9 s old is still fresh.
  if (copy && std::chrono::floor<std::chrono::seconds>(Clock::now() - copy->at) < settings.fresh_for)
    co_return copy->list;
  auto address = endpoint_address();
  if (!address) co_return std::move(address).take_error();
  // The limit is shorter when a stale list can stand in.
  auto looked = co_await lookup_within(address->host, address->port, copy ? settings.stale_lookup : settings.first_lookup);
  if (looked && *looked) {
    // keep_addresses drops an empty answer, so the cache is read back: an empty lookup over a
    // stale entry returns that entry, and with nothing cached it fails.
    keep_addresses(std::move(**looked));
    if (auto now = stored()) co_return now->list;
    co_return fail("lookup: no address");
  }
  if (copy) co_return copy->list;  // a stale list beats none
  if (!looked) co_return fail(kLookupTimeout);
  co_return fail("lookup: " + looked->error());
}

void keep_addresses(Endpoints list) {
  if (list.empty()) return;
  // The comparator only puts IPv4 before IPv6, and stable_sort keeps resolver order within each
  // family: v6 a, v4 b, v6 c, v4 d become v4 b, v4 d, v6 a, v6 c.
  std::stable_sort(list.begin(), list.end(),
                   [](const tcp::endpoint& a, const tcp::endpoint& b) { return !a.address().is_v6() && b.address().is_v6(); });
  auto& cache = ADDRESSES();
  std::lock_guard lock(cache.mutex);
  // The timestamp is taken here, so freshness counts from the moment of storing.
  cache.entry = Stored{Clock::now(), std::move(list)};
}

void forget_addresses() {
  auto& cache = ADDRESSES();
  std::lock_guard lock(cache.mutex);
  cache.entry.reset();
}

void warm_up() {
  // Builds the TLS context now rather than on the first connection.
  TLS();
  auto address = endpoint_address();
  if (!address) return;
  // A private io_context with a blocking resolve: no runtime thread is used and no lookup limit
  // applies.
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code error;
  auto found = resolver.resolve(address->host, address->port, error);
  if (error) return;
  Endpoints list;
  for (const auto& entry : found) list.push_back(entry.endpoint());
  keep_addresses(std::move(list));
}

}  // namespace quorvane::live_hear
