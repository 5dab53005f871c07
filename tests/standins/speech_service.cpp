#include "tests/standins/speech_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include "tests/standins/loopback_server.hpp"

namespace quorvane::standins {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

struct SpeechService::State {
  LoopbackServer server;

  mutable std::mutex m;
  mutable std::condition_variable changed;
  std::set<std::string> keys;
  std::vector<json> script = greeting_script();
  std::size_t pace = 1;
  std::optional<std::vector<json>> finalize_answer;
  std::vector<Stream> streams;

  template <class F>
  void update(std::size_t index, F change) {
    {
      std::lock_guard lock(m);
      change(streams[index]);
    }
    changed.notify_all();
  }

  asio::awaitable<void> serve(tcp::socket socket);
};

namespace {

json error_message(int code, const std::string& text) { return json{{"error_code", code}, {"error_message", text}}; }

// What the start message must hold for this service to go on; empty when it is acceptable.
std::string start_problem(const json& start) {
  if (!start.is_object()) return "start message is not a JSON object";
  if (start.contains("api_key")) return "the key belongs in the Authorization header";
  if (!start.value("model", json()).is_string()) return "model is required";
  if (start.value("audio_format", json()) != "pcm_s16le") return "audio_format must be pcm_s16le";
  if (start.value("sample_rate", json()) != 16000) return "sample_rate must be 16000";
  if (start.value("num_channels", json()) != 1) return "num_channels must be 1";
  if (start.value("enable_speaker_diarization", json()) != true) return "speaker diarization is off";
  return {};
}

json fin_message() { return json{{"tokens", json::array({json{{"text", "<fin>"}, {"is_final", true}}})}}; }
json finished_message() { return json{{"tokens", json::array()}, {"finished", true}}; }

}  // namespace

std::vector<json> SpeechService::greeting_script() {
  json interim = {{"tokens", json::array({json{{"text", "xin"}, {"start_ms", 120}, {"end_ms", 300}, {"confidence", 0.7},
                                               {"is_final", false}, {"speaker", "1"}, {"language", "vi"}}})}};
  json final_words = {
      {"tokens", json::array({json{{"text", "xin"}, {"start_ms", 120}, {"end_ms", 300}, {"confidence", 0.9}, {"is_final", true},
                                   {"speaker", "1"}, {"language", "vi"}},
                              json{{"text", " chào"}, {"start_ms", 300}, {"end_ms", 640}, {"confidence", 0.9}, {"is_final", true},
                                   {"speaker", "1"}, {"language", "vi"}}})}};
  // Translated tokens carry neither timing nor confidence.
  json translated = {{"tokens", json::array({json{{"text", "hello"}, {"is_final", true}, {"translation_status", "translation"},
                                                  {"language", "en"}, {"source_language", "vi"}},
                                             json{{"text", "<end>"}, {"is_final", true}}})}};
  return {interim, final_words, translated};
}

asio::awaitable<void> SpeechService::State::serve(tcp::socket socket) {
  std::size_t index;
  {
    std::lock_guard lock(m);
    streams.push_back(Stream{});
    index = streams.size() - 1;
  }
  try {
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    co_await http::async_read(socket, buffer, upgrade, use_awaitable);
    std::string authorization(upgrade[http::field::authorization]);
    update(index, [&](Stream& s) { s.authorization = authorization; });
    bool accepted;
    {
      std::lock_guard lock(m);
      accepted = authorization.starts_with("Bearer ") && keys.count(authorization.substr(7));
    }
    if (!websocket::is_upgrade(upgrade) || !accepted) {
      http::response<http::string_body> refusal{http::status::unauthorized, upgrade.version()};
      refusal.set(http::field::content_type, "application/json");
      refusal.body() = error_message(401, "missing or unknown API key in the Authorization header").dump();
      refusal.prepare_payload();
      co_await http::async_write(socket, refusal, use_awaitable);
      co_return;
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    co_await ws.async_accept(upgrade, use_awaitable);

    buffer.clear();
    co_await ws.async_read(buffer, use_awaitable);
    json start = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    update(index, [&](Stream& s) { s.start = start; });
    auto send = [&](const json& message) -> asio::awaitable<void> {
      std::string text = message.dump();
      ws.text(true);
      co_await ws.async_write(asio::buffer(text), use_awaitable);
    };
    if (std::string problem = start_problem(start); !problem.empty()) {
      co_await send(error_message(400, problem));
      co_await ws.async_close(websocket::close_code::normal, use_awaitable);
      co_return;
    }
    std::size_t audio_messages = 0, next = 0;
    for (;;) {
      buffer.clear();
      co_await ws.async_read(buffer, use_awaitable);
      std::string data = beast::buffers_to_string(buffer.data());
      if (!ws.got_text()) {
        bool sound = false;
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) sound |= data[i] != 0 || data[i + 1] != 0;
        update(index, [&](Stream& s) {
          s.audio_bytes += data.size();
          s.heard_sound |= sound;
        });
        ++audio_messages;
        std::optional<json> reply;
        {
          std::lock_guard lock(m);
          if (audio_messages % pace == 0 && next < script.size()) reply = script[next++];
        }
        if (reply) co_await send(*reply);
        continue;
      }
      if (data.empty()) {
        update(index, [](Stream& s) { s.ended = true; });
        co_await send(finished_message());
        co_await ws.async_close(websocket::close_code::normal, use_awaitable);
        co_return;
      }
      json control = json::parse(data, nullptr, false);
      if (control.value("type", json()) == "finalize") {
        update(index, [](Stream& s) { s.finalized = true; });
        std::vector<json> answer;
        {
          std::lock_guard lock(m);
          answer = finalize_answer.value_or(std::vector<json>{fin_message()});
        }
        for (const auto& message : answer) co_await send(message);
      } else if (control.value("type", json()) != "keepalive") {
        co_await send(error_message(400, "unknown control message"));
      }
    }
  } catch (const std::exception&) {
    // The client went away.
  }
}

SpeechService::SpeechService() : state_(std::make_shared<State>()) {
  state_->server.start([s = state_.get()](tcp::socket socket) { return s->serve(std::move(socket)); });
}

SpeechService::~SpeechService() { state_->server.stop(); }

std::string SpeechService::url() const {
  return "ws://127.0.0.1:" + std::to_string(state_->server.port()) + "/transcribe-websocket";
}

void SpeechService::accept_key(const std::string& key) {
  std::lock_guard lock(state_->m);
  state_->keys.insert(key);
}

void SpeechService::refuse_key(const std::string& key) {
  std::lock_guard lock(state_->m);
  state_->keys.erase(key);
}

void SpeechService::set_script(std::vector<json> messages) {
  std::lock_guard lock(state_->m);
  state_->script = std::move(messages);
}

void SpeechService::set_pace(std::size_t every) {
  std::lock_guard lock(state_->m);
  state_->pace = every == 0 ? 1 : every;
}

void SpeechService::set_finalize_answer(std::vector<json> messages) {
  std::lock_guard lock(state_->m);
  state_->finalize_answer = std::move(messages);
}

std::vector<SpeechService::Stream> SpeechService::streams() const {
  std::lock_guard lock(state_->m);
  return state_->streams;
}

bool SpeechService::wait_for(const std::function<bool(const std::vector<Stream>&)>& predicate,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->m);
  return state_->changed.wait_for(lock, limit, [&] { return predicate(state_->streams); });
}

}  // namespace quorvane::standins
