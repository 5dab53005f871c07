// Live listening's two hot paths, each beside its floor.
//
// The receiver: the work done for each service message (parse, take into the line builder, settle,
// publish into the session) against parsing the same message alone. The messages are a generated
// 40-second window as the speech service answers it: interim and final spoken tokens, untimed
// translation tokens, endpoints. Goal: within 1.5x.
//
// The connection: connect (warm address cache, TCP, TLS 1.3) and the websocket upgrade with the
// key, to the TLS speech stand-in on loopback, against the same handshakes done bare with Beast and
// the same TLS context (no cache, no staggering, no timings). Goal: within 1.2x.
//
// Run: build/bench/live_bench [rounds]
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "shell/runtime.hpp"
#include "src/live/connect.hpp"
#include "src/live/lines.hpp"
#include "src/live/session.hpp"
#include "tests/standins/speech_service.hpp"
#include "tests/support/test_ca.hpp"

namespace {

using quorvane::json;
namespace live = quorvane::live_hear;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "bench-key";

template <class T>
T run(asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(
      quorvane::runtime::io(),
      [task = std::move(task), promise]() mutable -> asio::awaitable<void> {
        promise->set_value(co_await std::move(task));
      },
      asio::detached);
  return future.get();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- the receiver --------------------------------------------------------------------------------

json token(const std::string& text, double start, double end, bool final, const char* language) {
  return json{{"text", text}, {"start_ms", start}, {"end_ms", end}, {"confidence", 0.93}, {"is_final", final},
              {"speaker", "1"}, {"language", language}};
}

json translated(const std::string& text) {
  return json{{"text", text}, {"is_final", true}, {"translation_status", "translation"}, {"language", "vi"},
              {"source_language", "en"}};
}

// A 40-second window: a message every 100 ms, each with the words heard since the last one made
// final, the next ones still interim, and every eighth message closing a sentence with its
// translation and an endpoint.
std::vector<std::string> window_messages() {
  static const char* kWords[] = {" the", " model", " we", " deploy", " runs", " on", " every", " node"};
  std::vector<std::string> out;
  double at = 0;
  for (int m = 0; m < 400; ++m) {
    json tokens = json::array();
    for (int w = 0; w < 2; ++w, at += 180) tokens.push_back(token(kWords[(m * 2 + w) % 8], at, at + 160, true, "en"));
    for (int w = 0; w < 3; ++w) tokens.push_back(token(kWords[(m + w) % 8], at + w * 180, at + w * 180 + 160, false, "en"));
    if (m % 8 == 7) {
      tokens.push_back(json{{"text", "<end>"}, {"is_final", true}});
      for (const char* piece : {"Mô hình", " chúng tôi", " triển khai", " chạy trên", " mọi nút."}) tokens.push_back(translated(piece));
    } else if (m % 8 == 3) {
      tokens.push_back(json{{"text", " mô"}, {"is_final", false}, {"translation_status", "translation"}});
    }
    out.push_back(json{{"tokens", tokens}, {"final_audio_proc_ms", at}, {"total_audio_proc_ms", at + 500}}.dump());
  }
  return out;
}

// Nanoseconds per message over the whole window, `rounds` times; the median round.
template <class Work>
double per_message(const std::vector<std::string>& messages, int rounds, Work work) {
  std::vector<double> figures;
  for (int r = 0; r < rounds; ++r) {
    auto begin = Clock::now();
    work(messages);
    figures.push_back(std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / messages.size());
  }
  return median(figures);
}

std::size_t parse_only(const std::vector<std::string>& messages) {
  std::size_t tokens = 0;
  for (const auto& text : messages) {
    json message = json::parse(text, nullptr, false);
    tokens += message["tokens"].size();
  }
  return tokens;
}

std::size_t receive(const std::vector<std::string>& messages) {
  live::Session session;
  session.heard.started = Clock::now();
  live::Lines lines;
  double position = 12.5;
  for (const auto& text : messages) {
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || message.contains("error_code")) continue;
    lines.take(message, 12.5);
    lines.settle(false);
    position += 0.1;
    live::publish(session, lines, position - 2.0);
  }
  lines.settle(true);
  live::publish(session, lines, 1e300);
  return session.with([](live::Heard& heard) { return heard.words.size() + heard.lines.size(); });
}

// ---- the connection ------------------------------------------------------------------------------

asio::awaitable<double> ours() {
  auto begin = Clock::now();
  auto [connection, ms] = co_await live::connect();
  if (!connection) throw std::runtime_error("connect: " + connection.error());
  auto upgraded = co_await live::upgrade(*connection, kKey);
  if (!upgraded) throw std::runtime_error("upgrade: " + upgraded.error());
  double took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  co_await connection->socket->async_close(beast::websocket::close_code::normal, asio::use_awaitable);
  co_return took;
}

asio::awaitable<double> bare(asio::ip::tcp::endpoint endpoint, std::string port) {
  auto begin = Clock::now();
  auto strand = asio::make_strand(quorvane::runtime::io());
  auto context = live::TLS();
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(strand, *context);
  auto& tcp = beast::get_lowest_layer(ws);
  co_await tcp.async_connect(endpoint, asio::use_awaitable);
  tcp.socket().set_option(asio::ip::tcp::no_delay(true));
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& request) {
    request.set(beast::http::field::authorization, std::string("Bearer ") + kKey);
  }));
  co_await ws.async_handshake("localhost:" + port, "/transcribe-websocket", asio::use_awaitable);
  double took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  co_await ws.async_close(beast::websocket::close_code::normal, asio::use_awaitable);
  co_return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;

  auto messages = window_messages();
  std::size_t bytes = 0;
  for (const auto& m : messages) bytes += m.size();
  // Warm both paths once.
  (void)parse_only(messages);
  (void)receive(messages);
  double parse_ns = per_message(messages, rounds, [](const auto& m) { (void)parse_only(m); });
  double receive_ns = per_message(messages, rounds, [](const auto& m) { (void)receive(m); });
  std::printf("receiver: %zu messages, %.0f bytes each on average\n", messages.size(), double(bytes) / messages.size());
  std::printf("  parse alone                      %8.2f us/message\n", parse_ns / 1000);
  std::printf("  parse, take, settle, publish     %8.2f us/message   ratio %.2fx (goal 1.5x)\n", receive_ns / 1000,
              receive_ns / parse_ns);

  const auto& ca = quorvane::test_support::TestCa::trusted();  // SSL_CERT_FILE before the context
  quorvane::standins::SpeechService service(ca.localhost());
  service.accept_key(kKey);
  ::setenv("QUORVANE_SONIOX_URL", service.wss_url().c_str(), 1);
  const std::string port = std::to_string(service.port());
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), service.port());
  (void)run(ours());  // fills the address cache and builds the TLS context
  // The one address the bare side connects to: "localhost" may also name ::1, where nothing listens.
  live::keep_addresses({endpoint});
  (void)run(bare(endpoint, port));
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    a.push_back(run(ours()));
    b.push_back(run(bare(endpoint, port)));
  }
  double ours_ms = median(a), bare_ms = median(b);
  std::printf("connection (warm cache, TCP + TLS 1.3 + upgrade on loopback), median of %d:\n", rounds);
  std::printf("  bare Beast, same context         %8.3f ms\n", bare_ms);
  std::printf("  connect + upgrade                %8.3f ms   ratio %.2fx (goal 1.2x)\n", ours_ms, ours_ms / bare_ms);
  return 0;
}
