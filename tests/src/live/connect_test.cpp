// The live listening connection against the speech-service stand-in over real TLS and real
// sockets: what a session gets (a connection, or the error it reports), what the service saw, the
// address cache, the staggered attempts and the end of a connection whose peer goes silent.
#include "src/live/connect.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <future>

#include "tests/standins/speech_service.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/wait.hpp"

namespace quorvane::live_hear {
namespace {

using standins::SpeechService;
using test_support::TestCa;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kKey = "granted-key-7f3a";

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// A port nothing listens on.
unsigned short closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, loopback(0));
  return acceptor.local_endpoint().port();
}

template <class T>
T within_deadline(std::future<T> future) {
  if (future.wait_for(test::kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within the deadline";
    std::abort();  // the task still refers to this test's objects
  }
  return future.get();
}

std::pair<Result<Connection>, std::int64_t> connect_now() { return within_deadline(test::start_task(connect())); }

Result<void> upgrade_now(Connection& c, std::string key) { return within_deadline(test::start_task(upgrade(c, key))); }

Result<Endpoints> addresses_now() { return within_deadline(test::start_task(addresses())); }

// Closes the stream on its strand (a pending read ends) and lets it go.
void close_on_strand(Connection& c) {
  if (!c.socket) return;
  auto* socket = c.socket.get();
  std::promise<void> closed;
  asio::post(socket->get_executor(), [&] {
    beast::get_lowest_layer(*socket).close();
    closed.set_value();
  });
  closed.get_future().wait();
}

class LiveConnect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestCa::trusted(); }  // before the first TLS context

  void SetUp() override {
    forget_addresses();
    connect_settings() = ConnectSettings{};
    lookups_ = std::make_shared<std::atomic<int>>(0);
  }
  void TearDown() override {
    connect_settings() = ConnectSettings{};
    forget_addresses();
    ::unsetenv("QUORVANE_SONIOX_URL");
  }

  void use_service(const SpeechService& service) { ::setenv("QUORVANE_SONIOX_URL", service.wss_url().c_str(), 1); }

  // Lookups answer `list` (and are counted).
  void resolve_to(Endpoints list) {
    auto count = lookups_;
    connect_settings().resolve = [count, list](std::string, std::string) -> asio::awaitable<Result<Endpoints>> {
      ++*count;
      co_return list;
    };
  }
  void resolve_failing(std::string text) {
    auto count = lookups_;
    connect_settings().resolve = [count, text](std::string, std::string) -> asio::awaitable<Result<Endpoints>> {
      ++*count;
      co_return fail(text);
    };
  }
  // Lookups that never answer.
  void resolve_never() {
    auto count = lookups_;
    connect_settings().resolve = [count](std::string, std::string) -> asio::awaitable<Result<Endpoints>> {
      ++*count;
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
      co_return fail("unreachable");
    };
  }
  int lookups() const { return *lookups_; }

  std::shared_ptr<std::atomic<int>> lookups_;
};

TEST_F(LiveConnect, OpensTlsAndUpgradesWithTheKeyInTheHeaderOnly) {
  SpeechService service(TestCa::trusted().localhost());
  service.accept_key(kKey);
  use_service(service);  // "localhost" through the system's resolver

  auto [connection, duration] = connect_now();
  ASSERT_TRUE(connection.ok()) << connection.error();
  EXPECT_GE(duration, 0);
  auto timings = connection->timings;
  EXPECT_EQ(timings["ipv6"], false) << "IPv4 goes first";
  for (const char* key : {"lookup_ms", "tcp_ms", "tls_ms"}) EXPECT_TRUE(timings[key].is_number_integer()) << key;
  EXPECT_EQ(timings.dump().find("\"ipv6\""), 1u) << "keys sorted: " << timings.dump();
  EXPECT_GT(connection->handshake_left, 0s);
  EXPECT_FALSE(service.streams().at(0).upgrade_seen) << "nothing goes out before the key is there";

  auto tls_before = timings["tls_ms"].get<std::int64_t>();
  auto upgraded = upgrade_now(*connection, kKey);
  ASSERT_TRUE(upgraded.ok()) << upgraded.error();
  EXPECT_GE(connection->timings["tls_ms"].get<std::int64_t>(), tls_before);

  // A first message goes through the upgraded stream byte for byte.
  std::string first = R"({"audio_format":"pcm_s16le","model":"stt-rt-v5","num_channels":1,"sample_rate":16000})";
  auto* socket = connection->socket.get();
  auto write = [socket, first]() -> asio::awaitable<void> {
    socket->text(true);
    co_await socket->async_write(asio::buffer(first), asio::use_awaitable);
  };
  within_deadline(asio::co_spawn(socket->get_executor(), write(), asio::use_future));
  ASSERT_TRUE(service.wait_for([](const auto& s) { return !s.empty() && s[0].first_message; }, test::kDeadline));
  auto seen = service.streams().at(0);
  EXPECT_TRUE(seen.upgraded);
  EXPECT_EQ(seen.headers["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(seen.headers["host"], "localhost:" + std::to_string(service.port()));
  EXPECT_EQ(*seen.first_message, first);
  EXPECT_EQ(seen.frames.at(0).kind, SpeechService::Frame::Kind::text);
  close_on_strand(*connection);
}

// What a session reports when the connection cannot be had, and what the service saw by then.
TEST_F(LiveConnect, FailuresGiveTheirErrorTexts) {
  TestCa unknown("unknown");
  struct Row {
    std::string name;
    std::function<std::unique_ptr<SpeechService>()> service;  // null: nothing listens
    SpeechService::Plan plan;
    std::string key;  // "" : the connect step alone
    std::string error_prefix;
    bool upgrade_seen;
  };
  SpeechService::Plan plain;
  SpeechService::Plan silent;
  silent.silent = true;
  SpeechService::Plan slow_tls;
  slow_tls.tls_delay = 3s;
  SpeechService::Plan slow_101;
  slow_101.upgrade_delay = 3s;
  auto trusted = [] { return std::make_unique<SpeechService>(TestCa::trusted().localhost()); };
  std::vector<Row> rows = {
      {"refused port", nullptr, plain, "", "connect_failed", false},
      {"silent listener", trusted, silent, "", "handshake_timeout", false},
      {"slow TLS", trusted, slow_tls, "", "handshake_timeout", false},
      {"unknown CA", [&] { return std::make_unique<SpeechService>(unknown.localhost()); }, plain, "", "handshake: ",
       false},
      {"another host's certificate",
       [] { return std::make_unique<SpeechService>(TestCa::trusted().other_host()); }, plain, "", "handshake: ", false},
      {"unknown key", trusted, plain, "a-key-nobody-granted", "handshake: ", true},
      {"slow 101", trusted, slow_101, kKey, "handshake_timeout", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    forget_addresses();
    connect_settings().handshake = 1500ms;
    std::unique_ptr<SpeechService> service = row.service ? row.service() : nullptr;
    unsigned short port = service ? service->port() : closed_port();
    if (service) {
      service->accept_key(kKey);
      service->set_plan(row.plan);
    }
    ::setenv("QUORVANE_SONIOX_URL", ("wss://localhost:" + std::to_string(port) + "/transcribe-websocket").c_str(), 1);
    resolve_to({loopback(port)});

    auto [connection, duration] = connect_now();
    std::string error;
    if (!connection) {
      error = connection.error();
    } else {
      ASSERT_FALSE(row.key.empty()) << "connected";
      auto upgraded = upgrade_now(*connection, row.key);
      ASSERT_FALSE(upgraded.ok());
      error = upgraded.error();
      close_on_strand(*connection);
    }
    EXPECT_TRUE(error.starts_with(row.error_prefix)) << error;
    if (!row.key.empty()) {
      EXPECT_EQ(error.find(row.key), std::string::npos) << "the key is in the text: " << error;
    }
    EXPECT_GE(duration, 0);
    if (service) {
      auto streams = service->streams();
      ASSERT_EQ(streams.size(), 1u);
      EXPECT_EQ(streams[0].upgrade_seen, row.upgrade_seen);
      EXPECT_FALSE(streams[0].upgraded);
      if (row.upgrade_seen) {
        EXPECT_EQ(streams[0].authorization, "Bearer " + row.key);
      }
    }
  }
}

TEST_F(LiveConnect, AStalledFirstAttemptLosesToTheSecond) {
  standins::Tarpit tarpit;
  SpeechService service(TestCa::trusted().localhost());
  use_service(service);
  resolve_to({tarpit.endpoint(), loopback(service.port())});

  auto [connection, duration] = connect_now();
  ASSERT_TRUE(connection.ok()) << connection.error();
  // The second attempt starts one stagger (250 ms) after the first, which hangs; it wins long
  // before the first attempt's own limit.
  auto tcp_ms = connection->timings["tcp_ms"].get<std::int64_t>();
  EXPECT_GT(tcp_ms, 200);
  EXPECT_LT(tcp_ms, 4500);
  EXPECT_EQ(service.streams().size(), 1u);
  close_on_strand(*connection);
}

TEST_F(LiveConnect, AddressCache) {
  auto a = tcp::endpoint(asio::ip::make_address("2001:db8::a"), 443);
  auto b = tcp::endpoint(asio::ip::make_address("192.0.2.2"), 443);
  auto c = tcp::endpoint(asio::ip::make_address("2001:db8::c"), 443);
  auto d = tcp::endpoint(asio::ip::make_address("192.0.2.4"), 443);
  ::setenv("QUORVANE_SONIOX_URL", "wss://speech.invalid/transcribe-websocket", 1);

  // A fresh list is used without a lookup, IPv4 first, resolver order kept within each family.
  resolve_failing("should not be asked");
  keep_addresses({a, b, c, d});
  auto fresh = addresses_now();
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(*fresh, (Endpoints{b, d, a, c}));
  EXPECT_EQ(lookups(), 0);

  // Stale: a lookup under the short limit (the long one would outlast the test's deadline), and
  // the stale list stands in when it never answers or fails.
  connect_settings().fresh_for = 0ms;
  connect_settings().first_lookup = 10min;
  connect_settings().stale_lookup = 200ms;
  resolve_never();
  auto stale = addresses_now();
  ASSERT_TRUE(stale.ok()) << stale.error();
  EXPECT_EQ(*stale, (Endpoints{b, d, a, c}));
  EXPECT_EQ(lookups(), 1);
  resolve_failing("Name or service not known");
  auto failed = addresses_now();
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_EQ(*failed, (Endpoints{b, d, a, c}));
  resolve_to({});  // no address: the stale list again
  auto empty = addresses_now();
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, (Endpoints{b, d, a, c}));

  // A lookup that answers replaces the list.
  resolve_to({c, d});
  auto replaced = addresses_now();
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(*replaced, (Endpoints{d, c}));
}

TEST_F(LiveConnect, LookupErrorsWithNothingCached) {
  ::setenv("QUORVANE_SONIOX_URL", "wss://speech.invalid/transcribe-websocket", 1);
  connect_settings().first_lookup = 200ms;
  connect_settings().stale_lookup = 10min;
  resolve_never();
  auto timed_out = addresses_now();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "lookup_timeout");
  resolve_failing("Name or service not known");
  auto failed = addresses_now();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "lookup: Name or service not known");
  resolve_to({});
  auto none = addresses_now();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "lookup: no address");
  // And connect() passes them on.
  auto [connection, duration] = connect_now();
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error(), "lookup: no address");
}

// Reads one message; the outcome is the read's error.
asio::awaitable<boost::system::error_code> read_message(Socket* socket) {
  beast::flat_buffer buffer;
  boost::system::error_code error;
  co_await socket->async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
  co_return error;
}

// Reads on the connection's strand.
std::future<boost::system::error_code> read_one(Connection& c) {
  return asio::co_spawn(c.socket->get_executor(), read_message(c.socket.get()), asio::use_future);
}

TEST_F(LiveConnect, KeepAlivePingsHoldALivePeerAndASilentPeerEndsTheStream) {
  connect_settings().idle = 1s;
  SpeechService service(TestCa::trusted().localhost());
  service.accept_key(kKey);
  use_service(service);
  SpeechService::Plan frozen;
  frozen.freeze_after_audio_ms = 0;  // half-open: reads nothing, answers nothing
  service.queue_plans({SpeechService::Plan{}, frozen});

  // A live peer answers the pings: the stream outlives several idle limits.
  auto [live, live_ms] = connect_now();
  ASSERT_TRUE(live.ok()) << live.error();
  ASSERT_TRUE(upgrade_now(*live, kKey).ok());
  auto live_read = read_one(*live);
  auto pings = [](const std::vector<SpeechService::Stream>& s) {
    if (s.empty()) return 0;
    int n = 0;
    for (const auto& f : s[0].frames) n += f.kind == SpeechService::Frame::Kind::ping;
    return n;
  };
  ASSERT_TRUE(service.wait_for([&](const auto& s) { return pings(s) >= 4; }, test::kDeadline));
  EXPECT_EQ(live_read.wait_for(0s), std::future_status::timeout) << "the stream ended under a live peer";

  // A silent peer: the stream ends on its own instead of waiting forever.
  auto [silent, silent_ms] = connect_now();
  ASSERT_TRUE(silent.ok()) << silent.error();
  ASSERT_TRUE(upgrade_now(*silent, kKey).ok());
  auto silent_read = read_one(*silent);
  ASSERT_EQ(silent_read.wait_for(test::kDeadline), std::future_status::ready);
  EXPECT_EQ(silent_read.get(), beast::error::timeout);

  close_on_strand(*live);
  live_read.wait();
  close_on_strand(*silent);
}

}  // namespace
}  // namespace quorvane::live_hear
