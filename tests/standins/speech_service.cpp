/*
 * Runs a scripted WebSocket transcription service on loopback, plus a listener that never accepts.
 * State is shared between the public SpeechService methods and the per-connection coroutines; its
 * fields are guarded by m, and each Stream change notifies changed so wait_for can block on a
 * predicate. Each connection takes the next queued Plan or a copy of the default one, may do a TLS
 * handshake, reads an HTTP upgrade, checks a Bearer key and accepts the WebSocket. It then
 * validates the start message and answers audio with script or cue messages, and handles finalize,
 * keepalive and the empty end message. Tarpit fills a listen backlog so later connects hang.
 */
#include "tests/standins/speech_service.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tests/standins/loopback_server.hpp"

namespace quorvane::standins {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

struct SpeechService::State {
  std::optional<ssl::context> tls;  // before the server: its connections use it until the server goes
  LoopbackServer server;

  // m guards every field below it. changed is notified after each new connection and each Stream
  // update.
  mutable std::mutex m;
  mutable std::condition_variable changed;
  std::set<std::string> keys;
  std::vector<json> script = greeting_script();
  // One script reply is sent every pace audio messages. set_pace turns 0 into 1, so the modulo
  // never divides by zero.
  std::size_t pace = 1;
  // When unset, a finalize is answered with a single "<fin>" token message.
  std::optional<std::vector<json>> finalize_answer;
  // Records are only ever appended, so a connection's index stays valid. Connections keep an index
  // rather than a reference because push_back may reallocate.
  std::vector<Stream> streams;
  Plan plan;
  // Consumed one per connection, in order. Once it is empty, each connection copies plan.
  std::deque<Plan> queued;

  template <class F>
  void update(std::size_t index, F change) {
    {
      // The notify comes after the lock is released, so woken waiters can take it at once.
      std::lock_guard lock(m);
      change(streams[index]);
    }
    changed.notify_all();
  }

  asio::awaitable<void> serve(tcp::socket socket);
  template <class Next>
  asio::awaitable<void> talk(Next next, std::size_t index, Plan plan);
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
  return {};
}

json fin_message() { return json{{"tokens", json::array({json{{"text", "<fin>"}, {"is_final", true}}})}}; }
json finished_message() { return json{{"tokens", json::array()}, {"finished", true}}; }

// Waits until the server stops: a peer that has gone quiet, its socket left open.
asio::awaitable<void> hold() {
  // The deadline is the largest time point, so the wait ends only when the timer is cancelled or
  // destroyed with its executor. That error is ignored.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  boost::system::error_code ignored;
  co_await forever.async_wait(asio::redirect_error(use_awaitable, ignored));
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ignored));
}

std::string lower(std::string text) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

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
  // Three replies in order: an interim token, two final tokens, and a translated token followed by
  // "<end>".
  return {interim, final_words, translated};
}

asio::awaitable<void> SpeechService::State::serve(tcp::socket socket) {
  std::size_t index;
  Plan own;
  {
    std::lock_guard lock(m);
    Stream stream;
    stream.accepted_at = Clock::now();
    streams.push_back(std::move(stream));
    // The record is created before any plan takes effect, so tests see even silent or refused
    // connections.
    index = streams.size() - 1;
    if (!queued.empty()) {
      own = std::move(queued.front());
      queued.pop_front();
    } else {
      own = plan;
    }
  }
  changed.notify_all();
  // A silent plan leaves the TCP connection open but never reads, handshakes or writes.
  if (own.silent) {
    co_await hold();
    co_return;
  }
  if (!tls) {
    co_await talk(std::move(socket), index, std::move(own));
    co_return;
  }
  // tls_delay holds the handshake back, to test a client's TLS timeout.
  co_await pause(own.tls_delay);
  ssl::stream<tcp::socket> secure(std::move(socket), *tls);
  boost::system::error_code error;
  co_await secure.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, error));
  if (error) {
    // A failed handshake marks the stream gone without ever reaching talk.
    update(index, [](Stream& s) { s.gone = true; });
    co_return;
  }
  co_await talk(std::move(secure), index, std::move(own));
}

template <class Next>
asio::awaitable<void> SpeechService::State::talk(Next next, std::size_t index, Plan own) {
  try {
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    co_await http::async_read(next, buffer, upgrade, use_awaitable);
    std::string authorization(upgrade[http::field::authorization]);
    std::map<std::string, std::string> headers;
    // Header names are stored lower-case so tests find them whatever the client's casing; a
    // repeated header keeps its last value.
    for (const auto& field : upgrade) headers[lower(std::string(field.name_string()))] = std::string(field.value());
    update(index, [&](Stream& s) {
      s.authorization = authorization;
      s.headers = headers;
      s.upgrade_seen = true;
    });
    bool accepted;
    {
      std::lock_guard lock(m);
      // "Bearer " is 7 characters, so substr(7) is the key. The key set is read under the lock
      // because accept_key may run at the same time.
      accepted = authorization.starts_with("Bearer ") && keys.count(authorization.substr(7));
    }
    if (!websocket::is_upgrade(upgrade) || !accepted) {
      // A request without a valid key, or one that is not an upgrade, gets a 401 with a JSON body
      // and never becomes a WebSocket.
      http::response<http::string_body> refusal{http::status::unauthorized, upgrade.version()};
      refusal.set(http::field::content_type, "application/json");
      refusal.body() = error_message(401, "missing or unknown API key in the Authorization header").dump();
      refusal.prepare_payload();
      co_await http::async_write(next, refusal, use_awaitable);
      update(index, [](Stream& s) { s.gone = true; });
      co_return;
    }
    co_await pause(own.upgrade_delay);
    websocket::stream<Next> ws(std::move(next));
    // Records ping, pong and close frames as they arrive during reads.
    ws.control_callback([this, index](websocket::frame_type kind, beast::string_view payload) {
      Frame frame{kind == websocket::frame_type::ping   ? Frame::Kind::ping
                  : kind == websocket::frame_type::pong ? Frame::Kind::pong
                                                        : Frame::Kind::close,
                  payload.size(), Clock::now()};
      update(index, [&](Stream& s) { s.frames.push_back(frame); });
    });
    // Accepts using the upgrade request already read, since it is no longer on the socket.
    co_await ws.async_accept(upgrade, use_awaitable);
    update(index, [](Stream& s) { s.upgraded = true; });

    // The faults keyed to audio: true when the connection must end here (dropped).
    std::size_t audio_bytes = 0;
    auto fault = [&]() -> asio::awaitable<bool> {
      // 16 kHz mono 16-bit PCM is 32 bytes per millisecond, so 3200 bytes count as 100 ms.
      std::size_t ms = audio_bytes / 32;
      if (own.drop_after_audio_ms && ms >= *own.drop_after_audio_ms) {
        boost::system::error_code ignored;
        // Closes the TCP socket directly, so the client gets no close frame.
        beast::get_lowest_layer(ws).close(ignored);
        update(index, [](Stream& s) { s.gone = true; });
        co_return true;
      }
      if (own.freeze_after_audio_ms && ms >= *own.freeze_after_audio_ms) {
        // A freeze never reads again, so pings go unanswered and the peer goes quiet.
        co_await hold();
        co_return true;
      }
      co_return false;
    };
    auto send = [&](const json& message) -> asio::awaitable<void> {
      std::string text = message.dump();
      ws.text(true);
      co_await ws.async_write(asio::buffer(text), use_awaitable);
      update(index, [&](Stream& s) { s.sent.push_back(message); });
    };
    std::size_t next_cue = 0;
    auto send_due = [&]() -> asio::awaitable<void> {
      if (!own.cues) co_return;
      // Sends every cue whose audio_ms has been reached. Cues at 0 ms go out right after the start
      // message, through the call below it.
      while (next_cue < own.cues->size() && (*own.cues)[next_cue].audio_ms <= audio_bytes / 32) {
        const Cue& cue = (*own.cues)[next_cue++];
        if (cue.raw) {
          ws.binary(cue.binary);
          co_await ws.async_write(asio::buffer(*cue.raw), use_awaitable);
          // Raw cues are recorded as JSON strings of their bytes.
          update(index, [&](Stream& s) { s.sent.push_back(json(*cue.raw)); });
        } else {
          co_await send(cue.message);
        }
      }
    };
    auto read = [&]() -> asio::awaitable<std::string> {
      buffer.clear();
      co_await ws.async_read(buffer, use_awaitable);
      std::string data = beast::buffers_to_string(buffer.data());
      Frame frame{ws.got_text() ? Frame::Kind::text : Frame::Kind::binary, data.size(), Clock::now()};
      update(index, [&](Stream& s) {
        s.frames.push_back(frame);
        // Only the first data message is kept, which is the start message.
        if (!s.first_message) s.first_message = data;
      });
      co_return data;
    };

    // Checked before the start message, so a drop or freeze at 0 ms acts right after the upgrade.
    if (co_await fault()) co_return;
    buffer.clear();
    std::string first = co_await read();
    // Parsing without exceptions turns invalid JSON into a discarded value, which start_problem
    // reports as not an object.
    json start = json::parse(first, nullptr, false);
    update(index, [&](Stream& s) { s.start = start; });
    if (std::string problem = start_problem(start); !problem.empty()) {
      co_await send(error_message(400, problem));
      co_await ws.async_close(websocket::close_code::normal, use_awaitable);
      update(index, [](Stream& s) { s.gone = true; });
      co_return;
    }
    co_await send_due();
    std::size_t audio_messages = 0, next = 0;
    bool answered_end = false;
    for (;;) {
      std::string data = co_await read();
      if (!ws.got_text()) {
        bool sound = false;
        // Scans 2-byte samples and counts any non-zero byte as sound. An odd trailing byte is not
        // checked.
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) sound |= data[i] != 0 || data[i + 1] != 0;
        audio_bytes += data.size();
        update(index, [&](Stream& s) {
          s.audio_bytes += data.size();
          s.heard_sound |= sound;
        });
        ++audio_messages;
        if (own.cues) {
          co_await send_due();
        } else {
          std::optional<json> reply;
          {
            std::lock_guard lock(m);
            // With pace 2, replies follow the 2nd, 4th and 6th audio messages, until the script
            // runs out.
            if (audio_messages % pace == 0 && next < script.size()) reply = script[next++];
          }
          if (reply) co_await send(*reply);
        }
        if (co_await fault()) co_return;
        continue;
      }
      // An empty text message marks the end of audio.
      if (data.empty()) {
        update(index, [](Stream& s) { s.ended = true; });
        if (!own.finish || answered_end) continue;  // never answered: keep reading (and answering pings)
        answered_end = true;
        co_await send(finished_message());
        // After the close frame is sent, the loop reads on until the client's close makes the read
        // throw.
        co_await ws.async_close(websocket::close_code::normal, use_awaitable);
        // Read on until the client's close frame ends the stream.
        continue;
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
    // The client went away, or closed the stream.
  }
  // Reached when the loop ends by exception, so each connection that gets this far ends marked
  // gone.
  update(index, [](Stream& s) { s.gone = true; });
}

SpeechService::SpeechService() : state_(std::make_shared<State>()) {
  // Captures a raw pointer to the state. The destructor stops the server before state_ is
  // released.
  state_->server.start([s = state_.get()](tcp::socket socket) { return s->serve(std::move(socket)); });
}

SpeechService::SpeechService(const test_support::CertificateFiles& tls) : state_(std::make_shared<State>()) {
  // The context is filled before start, so every connection sees a loaded certificate.
  state_->tls.emplace(ssl::context::tls_server);
  state_->tls->use_certificate_chain_file(tls.certificate);
  state_->tls->use_private_key_file(tls.key, ssl::context::pem);
  state_->server.start([s = state_.get()](tcp::socket socket) { return s->serve(std::move(socket)); });
}

SpeechService::~SpeechService() { state_->server.stop(); }

std::string SpeechService::url() const {
  if (state_->tls) return wss_url();
  return "ws://127.0.0.1:" + std::to_string(state_->server.port()) + "/transcribe-websocket";
}

std::string SpeechService::wss_url() const {
  return "wss://localhost:" + std::to_string(state_->server.port()) + "/transcribe-websocket";
}

unsigned short SpeechService::port() const { return state_->server.port(); }
bool SpeechService::tls() const { return state_->tls.has_value(); }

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

void SpeechService::set_plan(Plan plan) {
  std::lock_guard lock(state_->m);
  state_->plan = std::move(plan);
}

void SpeechService::queue_plans(std::vector<Plan> plans) {
  std::lock_guard lock(state_->m);
  for (auto& plan : plans) state_->queued.push_back(std::move(plan));
}

std::vector<SpeechService::Stream> SpeechService::streams() const {
  std::lock_guard lock(state_->m);
  // Returns a copy taken under the lock, so callers can read it without racing the connections.
  return state_->streams;
}

bool SpeechService::wait_for(const std::function<bool(const std::vector<Stream>&)>& predicate,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->m);
  // The predicate runs under the lock on each wake. The result is false if the limit passes while
  // it is still false.
  return state_->changed.wait_for(lock, limit, [&] { return predicate(state_->streams); });
}

// The tarpit: listen(0) leaves room for one queued connection; once a connection we never accept
// fills it, the kernel drops every further SYN, and the connecting side waits.
Tarpit::Tarpit() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7f000002);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("tarpit: cannot listen on 127.0.0.2");
  port_ = ntohs(address.sin_port);
  // Fill the queue until a connect no longer completes.
  for (int i = 0; i < 16; ++i) {
    // Each filler connects without blocking. A connect that completes at once, or turns writable
    // within 500 ms, took a backlog slot.
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int rc = ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    bool done = rc == 0;
    if (!done) {
      pollfd p{filler, POLLOUT, 0};
      done = ::poll(&p, 1, 500) == 1;
    }
    if (!done) {
      ::close(filler);
      return;
    }
    fillers_.push_back(filler);
  }
  // Sixteen completed connects mean the backlog never filled.
  throw std::runtime_error("tarpit: the accept queue never filled");
}

Tarpit::~Tarpit() {
  // Closing the fillers releases their backlog slots along with the listener.
  for (int filler : fillers_) ::close(filler);
  if (listener_ >= 0) ::close(listener_);
}

boost::asio::ip::tcp::endpoint Tarpit::endpoint() const {
  return {boost::asio::ip::make_address("127.0.0.2"), port_};
}

}  // namespace quorvane::standins
