// The speech-service stand-in on its own: its refusals, and a serving mode for the end-to-end tests
// (QUORVANE_SERVE_SPEECH_STANDIN=1: prints "URL <address>" and serves until standard input closes).
#include "tests/standins/speech_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <iostream>

namespace quorvane::standins {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string port_of(const std::string& url) {
  auto start = url.find("127.0.0.1:") + 10;
  return url.substr(start, url.find('/', start) - start);
}

// Opens a stream with an optional key and start message; answers the first message the service sends.
json first_answer(const SpeechService& service, std::optional<std::string> key, const json& start, bool& upgraded) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  tcp::resolver resolver(io);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port_of(service.url())));
  // The key, when given, goes only into the upgrade request's Authorization header as a bearer
  // token.
  if (key)
    ws.set_option(websocket::stream_base::decorator(
        [k = *key](websocket::request_type& r) { r.set(beast::http::field::authorization, "Bearer " + k); }));
  beast::error_code error;
  ws.handshake("127.0.0.1", "/transcribe-websocket", error);
  // A refused upgrade is reported through `upgraded`, and the result is then null.
  upgraded = !error;
  if (error) return nullptr;
  ws.write(asio::buffer(start.dump()));
  beast::flat_buffer buffer;
  ws.read(buffer, error);
  if (error) return nullptr;
  // Only the service's first message is read and parsed.
  return json::parse(beast::buffers_to_string(buffer.data()));
}

json good_start() {
  return json{{"model", "stt-rt-v5"}, {"audio_format", "pcm_s16le"}, {"sample_rate", 16000}, {"num_channels", 1},
              {"enable_speaker_diarization", true}};
}

// A key only in the start message is refused at the upgrade, and so is a wrong key. The right key
// with "api_key" also in the body gets error 400 after the upgrade.
TEST(SpeechServiceStandin, RefusesWithoutTheKeyHeader) {
  SpeechService service;
  service.accept_key("k");
  bool upgraded = true;
  json with_key_in_body = good_start();
  with_key_in_body["api_key"] = "k";
  first_answer(service, std::nullopt, with_key_in_body, upgraded);
  EXPECT_FALSE(upgraded);
  first_answer(service, "other", good_start(), upgraded);
  EXPECT_FALSE(upgraded);
  EXPECT_EQ(first_answer(service, "k", with_key_in_body, upgraded)["error_code"], 400);
  EXPECT_TRUE(upgraded);
  // Whether speaker labels are asked for is the client's business: the stand-in only records it.
  json no_diarization = good_start();
  no_diarization.erase("enable_speaker_diarization");
  // A plan whose cue answers at once, so the stream's first read returns.
  SpeechService::Plan answer_at_once;
  answer_at_once.cues = std::vector<SpeechService::Cue>{{0, json{{"tokens", json::array()}}}};
  service.set_plan(answer_at_once);
  EXPECT_NE(first_answer(service, "k", no_diarization, upgraded).value("error_code", json()), 400);
  EXPECT_TRUE(upgraded);
  auto streams = service.streams();
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams.back().first_message, no_diarization.dump());
  EXPECT_EQ(streams.back().start, no_diarization);
}

// Skipped unless asked for. When run, another process reads the printed URL and ends the service
// by closing this test's standard input.
TEST(SpeechServiceStandin, ServeForEndToEnd) {
  const char* serve = std::getenv("QUORVANE_SERVE_SPEECH_STANDIN");
  if (!serve || std::string(serve) != "1") GTEST_SKIP() << "serves only for the end-to-end tests";
  SpeechService service;
  service.accept_key(std::getenv("QUORVANE_STANDIN_KEY") ? std::getenv("QUORVANE_STANDIN_KEY") : "standin-key");
  std::cout << "URL " << service.url() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
}

}  // namespace
}  // namespace quorvane::standins
