/*
 * Streams one audio source to the realtime speech service over a websocket and turns its replies
 * into transcript messages. push converts float samples to 16-bit PCM in a bounded queue and wakes
 * the sender. run gets a key from the owner, connects over plain TCP or TLS, and retries with
 * doubling pauses up to five attempts. Within one connection, stream writes audio, finalize
 * requests, the end of audio and keepalives, while read_loop feeds replies to a Transcript. The
 * two share a Connection and meet through reader_done and two timers.
 */
#include "worker/recognizer.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cmath>

#include "worker/transcript.hpp"
#include "base/log.hpp"

namespace quorvane::speech_worker {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// 30 s × 16000 samples/s × 2 bytes gives 960000 bytes of PCM; beyond that the oldest chunks are
// dropped.
constexpr std::size_t kBacklogLimit = 30 * 16000 * 2;  // 30 s of audio waits for a connection
// Attempts per run, counting the first. The pauses between them are 500 ms, 1 s, 2 s and 4 s.
constexpr int kAttempts = 5;

using Plain = websocket::stream<beast::tcp_stream>;
using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

double now_seconds() {
  // Wall-clock seconds since the epoch, used as the stream's start time when no audio is queued.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Samples clamped to [-1, 1] and scaled by 32767, truncated toward zero; NaN is silence.
std::string to_pcm16(const std::vector<float>& samples, bool silent) {
  // Two bytes per sample, low byte first. For example, 0.5 becomes 16383 (16383.5 truncated),
  // written as 0xFF then 0x3F, and -1 becomes -32767, written as 0x01 then 0x80.
  std::string out(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    float x = samples[i];
    std::int16_t v = 0;
    // A gated chunk is written as all zeros but keeps its length, so it still stands for the same
    // duration of audio.
    if (!silent && !std::isnan(x)) v = static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
    out[2 * i] = static_cast<char>(v & 0xFF);
    out[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return out;
}

// Computes the root mean square over all samples and compares it in dB; NaN adds nothing to the
// sum but still counts in the divisor. For example, a constant 0.01 gives 20·log10(0.01) = −40 dB,
// quieter than a −30 gate. Empty or all-zero input counts as quiet.
bool quieter_than(const std::vector<float>& samples, double threshold_db) {
  if (samples.empty()) return true;
  double sum = 0;
  for (float x : samples)
    if (!std::isnan(x)) sum += double(x) * x;
  double rms = std::sqrt(sum / samples.size());
  return rms <= 0 || 20.0 * std::log10(rms) < threshold_db;
}

json status_message(std::int64_t generation, const std::string& source, const char* state) {
  return json{{"type", "asr_status"}, {"generation", generation}, {"source", source}, {"state", state}};
}
json message_of(const char* type, const std::string& text) { return json{{"type", type}, {"message", text}}; }
json finalize_message() { return json{{"type", "finalize"}}; }
json keepalive_message() { return json{{"type", "keepalive"}}; }

// The page knows these beginnings; the rest of each text is ours.
json key_failure(const std::string& code) {
  if (code == "insufficient_credit") return message_of("error", "Quorvane credit exhausted: hết phút sử dụng");
  if (code == "signed_out") return message_of("error", "Quorvane signed out: hãy đăng nhập lại");
  // Any other code, including not_configured, gets the general message with the code in
  // parentheses.
  return message_of("error", "ASR không lấy được khoá dịch vụ (" + code + ")");
}

// These three codes stop run's retries and set refused_. Any other key failure is retried like a
// connection failure.
bool fatal_key_error(const std::string& code) {
  return code == "insufficient_credit" || code == "signed_out" || code == "not_configured";
}

std::string service_error_text(const json& message) {
  auto text = message.value("error_message", json());
  // error_code is dumped as JSON, so a string code keeps its quotes. A missing or non-string
  // error_message leaves the text after the colon empty.
  return "service " + message["error_code"].dump() + ": " + (text.is_string() ? text.get<std::string>() : "");
}

}  // namespace

// State shared by one connection's writer and reader. Both hold it through a shared_ptr, so it
// lives as long as whichever coroutine finishes last.
struct Recognizer::Connection {
  explicit Connection(asio::any_io_executor executor) : reader_done_signal(executor) {
    // The timer never fires on its own. The reader cancels it to signal it is done, and the writer
    // gives it a 2 s deadline while waiting for the reader.
    reader_done_signal.expires_at(asio::steady_timer::time_point::max());
  }
  std::unique_ptr<Transcript> transcript;
  bool reader_done = false;
  std::optional<std::string> reader_error;  // nothing: the service finished the stream
  asio::steady_timer reader_done_signal;
};

Recognizer::Recognizer(asio::io_context& io, asio::ssl::context& tls, StreamOwner& owner, std::int64_t generation,
                       std::string source, std::string language, bool translate)
    : io_(io), tls_(tls), owner_(owner), generation_(generation), source_(std::move(source)),
      language_(std::move(language)), translate_(translate), wake_(io) {
  // wake_ also waits forever until cancelled. wake() is how push, finalize, close, abandon and the
  // reader interrupt the sender's idle wait. A cancel with no wait pending does nothing, which is
  // why the sender checks its queue and flags before every wait.
  wake_.expires_at(asio::steady_timer::time_point::max());
}

void Recognizer::start() { asio::co_spawn(io_, run(), logged{"recognizer"}); }

void Recognizer::wake() { wake_.cancel(); }

void Recognizer::push(const std::vector<float>& samples, double captured_at, std::optional<double> gate_db) {
  // Audio pushed after close, abandon or the end of the stream is dropped.
  if (closing_ || ended_) return;
  bool silent = gate_db && quieter_than(samples, *gate_db);
  audio_.push_back(Chunk{to_pcm16(samples, silent), captured_at});
  queued_bytes_ += audio_.back().pcm.size();
  // Drops the oldest chunks until the total is back under the limit. The warning is emitted at
  // most once per Recognizer.
  while (queued_bytes_ > kBacklogLimit) {
    queued_bytes_ -= audio_.front().pcm.size();
    audio_.pop_front();
    if (!backlog_warned_) {
      backlog_warned_ = true;
      owner_.emit(message_of("warning", "ASR audio backlog full: bỏ bớt âm thanh " + source_ + " cũ"));
    }
  }
  wake();
}

void Recognizer::finalize(std::function<void()> done) {
  // Once the stream has ended no reply can come, so done runs at once.
  if (ended_) {
    done();
    return;
  }
  waiters_.push_back(std::move(done));
  finalize_asked_ = true;
  wake();
}

void Recognizer::finish_waiters() {
  // Moved out first, so a callback that calls finalize again adds to a fresh list rather than the
  // one being walked.
  auto waiting = std::move(waiters_);
  waiters_.clear();
  for (auto& done : waiting) done();
}

void Recognizer::close() {
  closing_ = true;
  wake();
}

void Recognizer::abandon() {
  // Unlike close, this discards queued audio. It sets both flags, so every loop that tests either
  // one stops.
  abandoned_ = closing_ = true;
  audio_.clear();
  queued_bytes_ = 0;
  wake();
}

Task<void> Recognizer::run() {
  // The shared reference keeps the Recognizer alive for as long as this coroutine runs.
  auto self = shared_from_this();
  auto address = service_address(service_url());
  // An unusable address ends the stream before any attempt, but finalize waiters are still
  // answered.
  if (!address) {
    note("speech service address refused: " + address.error());
    owner_.emit(message_of("error", "ASR: " + address.error()));
    ended_ = true;
    finish_waiters();
    co_return;
  }
  asio::steady_timer pause(io_);
  for (int attempt = 0; !abandoned_; ++attempt) {
    // A closed stream with nothing left to send needs no new connection.
    if (closing_ && audio_.empty()) break;
    owner_.emit(status_message(generation_, source_, attempt == 0 ? "connecting" : "reconnecting"));
    auto key = co_await owner_.key(source_);
    if (abandoned_) {
      // A grant obtained while the stream was being abandoned is returned unused.
      if (key && key->grant_id) owner_.release(*key->grant_id);
      break;
    }
    std::string problem;
    if (!key) {
      if (fatal_key_error(key.error())) {
        refused_ = true;
        owner_.emit(key_failure(key.error()));
        break;
      }
      problem = "key: " + key.error();
    } else {
      auto streamed = co_await connect_and_stream(*address, *key);
      // The grant is released after every connection, whether it succeeded or not, so each attempt
      // asks for a fresh key.
      if (key->grant_id) owner_.release(*key->grant_id);
      if (streamed) break;
      problem = streamed.error();
    }
    note("stream " + source_ + " ended: " + problem);
    if (abandoned_ || attempt + 1 >= kAttempts) {
      if (!abandoned_) owner_.emit(message_of("error", "ASR stream " + source_ + " failed: " + problem));
      break;
    }
    owner_.emit(message_of("warning", "ASR reconnecting " + source_ + " (" + problem + ")"));
    // The pause doubles each time: attempt 0 waits 500 ms and attempt 3 waits 4 s. The fifth
    // failure stops before any pause.
    pause.expires_after(std::chrono::milliseconds(500) * (1 << attempt));
    boost::system::error_code ignored;
    // wake cancels a different timer, so this pause always runs its full length.
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // On give-up the leftover audio is dropped and waiters are released. From then on, finalize runs
  // its callback at once.
  ended_ = true;
  audio_.clear();
  finish_waiters();
}

// Resolves the host, connects under a 10 s deadline, then does the handshakes; the TLS branch also
// sets the server name and verifies the certificate against the host. Each failure becomes a fail
// message naming its step, which run logs before retrying.
Task<Result<void>> Recognizer::connect_and_stream(const ServiceAddress& address, const Key& key) {
  boost::system::error_code error;
  auto token = asio::redirect_error(asio::use_awaitable, error);
  tcp::resolver resolver(io_);
  auto found = co_await resolver.async_resolve(address.host, address.port, token);
  if (error) co_return fail("lookup: " + error.message());
  std::string authorization = "Bearer " + key.api_key;
  // The key travels only in the upgrade request's Authorization header.
  auto decorate = [authorization](websocket::request_type& request) {
    request.set(http::field::authorization, authorization);
  };
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  auto c = std::make_shared<Connection>(io_.get_executor());
  if (!address.tls) {
    auto ws = std::make_shared<Plain>(io_);
    // The 10 s deadline covers only the TCP connect. It is lifted before the websocket's own
    // suggested timeouts take over.
    beast::get_lowest_layer(*ws).expires_after(10s);
    co_await beast::get_lowest_layer(*ws).async_connect(found, token);
    if (error) co_return fail("connect: " + error.message());
    // Disables Nagle's algorithm so small audio frames are sent without delay. Any error this sets
    // is overwritten by the next await.
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), error);
    beast::get_lowest_layer(*ws).expires_never();
    ws->set_option(timeouts);
    ws->set_option(websocket::stream_base::decorator(decorate));
    co_await ws->async_handshake(address.host, address.target, token);
    if (error) co_return fail("handshake: " + error.message());
    co_return co_await stream(ws, c);
  }
  auto ws = std::make_shared<Secure>(io_, tls_);
  // In this branch the 10 s deadline also covers the TLS handshake and is lifted only after it.
  beast::get_lowest_layer(*ws).expires_after(10s);
  co_await beast::get_lowest_layer(*ws).async_connect(found, token);
  if (error) co_return fail("connect: " + error.message());
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), error);
  // Puts the host name into the TLS hello (SNI), so the server can choose the matching
  // certificate.
  if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), address.host.c_str()))
    co_return fail("handshake: cannot name the server");
  ws->next_layer().set_verify_mode(asio::ssl::verify_peer);
  ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(address.host));
  co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, token);
  if (error) co_return fail("handshake: " + error.message());
  beast::get_lowest_layer(*ws).expires_never();
  ws->set_option(timeouts);
  ws->set_option(websocket::stream_base::decorator(decorate));
  co_await ws->async_handshake(address.host, address.target, token);
  if (error) co_return fail("handshake: " + error.message());
  co_return co_await stream(ws, c);
}

template <class Socket>
Task<Result<void>> Recognizer::stream(std::shared_ptr<Socket> ws, std::shared_ptr<Connection> c) {
  auto self = shared_from_this();
  boost::system::error_code error;
  auto token = asio::redirect_error(asio::use_awaitable, error);
  // The start message is sent as text before any audio.
  std::string start = start_message(language_, translate_).dump();
  ws->text(true);
  co_await ws->async_write(asio::buffer(start), token);
  if (error) co_return fail("send: " + error.message());
  // t0 is the capture time of the oldest queued chunk, or now if nothing is queued. The Transcript
  // measures this connection's token times from it.
  double t0 = audio_.empty() ? now_seconds() : audio_.front().captured_at;
  // The Transcript reaches the owner only through these two callbacks.
  auto emit = [this](json m) { owner_.emit(std::move(m)); };
  auto name = [this](const std::string& label) { return owner_.name(label); };
  c->transcript = std::make_unique<Transcript>(generation_, source_, t0, translate_, emit, name);
  owner_.emit(status_message(generation_, source_, "connected"));
  // The reader runs alongside this writer loop. When the service finishes or fails, it sets
  // reader_done and wakes the loop.
  asio::co_spawn(io_, read_loop(ws, c), logged{"recognizer reader"});

  bool ended_audio = false;
  auto last_sent = std::chrono::steady_clock::now();
  // Each pass sends at most one thing, in this priority: queued audio, a finalize request, the
  // empty end-of-audio frame, then a keepalive after 10 s idle. Otherwise the pass sleeps until
  // woken or timed out.
  while (!c->reader_done && !abandoned_) {
    if (!audio_.empty()) {
      Chunk chunk = std::move(audio_.front());
      audio_.pop_front();
      queued_bytes_ -= chunk.pcm.size();
      ws->binary(true);
      co_await ws->async_write(asio::buffer(chunk.pcm), token);
    } else if (finalize_asked_) {
      finalize_asked_ = false;
      std::string text = finalize_message().dump();
      ws->text(true);
      co_await ws->async_write(asio::buffer(text), token);
    } else if (closing_ && !ended_audio) {
      ended_audio = true;
      ws->text(true);
      // Sent once. After it no keepalives go out, and the idle wait grows to 15 s.
      co_await ws->async_write(asio::buffer(std::string()), token);  // end of audio
    } else if (std::chrono::steady_clock::now() - last_sent > 10s && !ended_audio) {
      std::string text = keepalive_message().dump();
      ws->text(true);
      co_await ws->async_write(asio::buffer(text), token);
    } else {
      wake_.expires_after(ended_audio ? 15s : 5s);
      boost::system::error_code waited;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, waited));
      // A wait that runs out without being cancelled, after the end of audio, means 15 s of
      // silence from the service, so the writer gives up. A cancelled wait just loops.
      if (!waited && ended_audio) break;  // the service never finished after the end of audio
      continue;
    }
    // A write error ends sending. It is reported only after the reader has been stopped.
    if (error) break;
    last_sent = std::chrono::steady_clock::now();
  }
  // Closing the TCP layer makes the pending read fail. The writer then waits up to 2 s for the
  // reader to signal that it is done.
  if (!c->reader_done) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close();
    c->reader_done_signal.expires_after(2s);
    co_await c->reader_done_signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // Flushes the open utterance and any translations, then answers waiters even if no <fin>
  // arrived.
  c->transcript->finish();
  finish_waiters();
  if (abandoned_) co_return Result<void>();
  if (error) co_return fail("send: " + error.message());
  if (c->reader_error) co_return fail(*c->reader_error);
  // The service ending the stream on its own while audio was still expected counts as a failure,
  // so run reconnects.
  if (!ended_audio && !closing_) co_return fail("the service ended the stream");
  co_return Result<void>();
}

template <class Socket>
Task<void> Recognizer::read_loop(std::shared_ptr<Socket> ws, std::shared_ptr<Connection> c) {
  auto self = shared_from_this();
  boost::system::error_code error;
  auto token = asio::redirect_error(asio::use_awaitable, error);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    co_await ws->async_read(buffer, token);
    if (error) {
      // A normal websocket close is not an error. The stream's result then depends on the writer's
      // state.
      if (error != websocket::error::closed) c->reader_error = "receive: " + error.message();
      break;
    }
    // Binary replies are skipped.
    if (!ws->got_text()) continue;
    json message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (!message.is_object()) continue;
    // A service error ends the stream, with its text as the failure.
    if (message.contains("error_code")) {
      c->reader_error = service_error_text(message);
      break;
    }
    // take returns true when the reply held a <fin> marker, which answers the finalize waiters.
    if (c->transcript->take(message)) finish_waiters();
    // finished: true is the service's last message for this stream.
    if (message.value("finished", json()) == true) break;
  }
  c->reader_done = true;
  // Cancelling the endless timer wakes the writer if it is waiting out its 2 s grace.
  c->reader_done_signal.cancel();
  wake();
}

}  // namespace quorvane::speech_worker
