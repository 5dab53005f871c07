// A stand-in for the realtime speech service: a websocket server on 127.0.0.1 that refuses an
// upgrade without an accepted "Authorization: Bearer" key, checks the start message, takes binary
// 16-bit PCM, and answers with scripted token messages and the service's error messages.
//
// It speaks plain ws:// (the speech worker's tests) or, given a certificate, TLS (wss://localhost).
// Each connection follows a plan: either the shared legacy script (one message per audio message)
// or cues keyed to the audio received on that connection, plus the faults a client must survive.
// It records what it saw of every connection: the upgrade's headers, the first message's bytes and
// every message and control frame with its kind, size and arrival time.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tests/support/test_ca.hpp"

namespace quorvane::standins {

class SpeechService {
 public:
  using Clock = std::chrono::steady_clock;

  // One message or control frame the client sent after the upgrade.
  struct Frame {
    enum class Kind { text, binary, ping, pong, close };
    Kind kind = Kind::text;
    std::size_t size = 0;   // payload bytes
    Clock::time_point at;   // when it arrived
  };

  // One stream as the service saw it.
  struct Stream {
    std::string authorization;   // the upgrade's header
    json start;                  // the start message (null until it came)
    std::size_t audio_bytes = 0;
    bool heard_sound = false;    // a sample other than zero arrived
    bool finalized = false;      // a "finalize" message came
    bool ended = false;          // the empty end-of-audio message came

    Clock::time_point accepted_at;          // the TCP connection was accepted
    bool upgrade_seen = false;              // an HTTP upgrade request arrived (after TLS)
    bool upgraded = false;                  // the 101 was sent
    std::map<std::string, std::string> headers;  // the upgrade request's headers, names lower-case
    std::optional<std::string> first_message;    // the exact bytes of the first message
    std::vector<Frame> frames;              // every message and control frame, in arrival order
    std::vector<json> sent;                 // the JSON messages the service sent, in order
    bool gone = false;                      // the connection has ended (closed, dropped or broken)

    // Milliseconds of audio received (16 kHz, 16-bit mono).
    std::size_t audio_ms() const { return audio_bytes / 32; }
  };

  // A message the service sends on one connection once the audio received on it reaches
  // `audio_ms` (0: as soon as the start message has arrived). `message` goes out as JSON text;
  // `raw`, when set, is sent byte for byte instead (as a binary message when `binary`).
  struct Cue {
    std::size_t audio_ms = 0;
    json message;
    std::optional<std::string> raw;
    bool binary = false;
  };

  // What the service does on one connection.
  struct Plan {
    // Cues keyed to audio position; none: the shared script of set_script/set_pace.
    std::optional<std::vector<Cue>> cues;
    // Answer the end-of-audio message with {"finished": true} and a close; false: never answer it
    // (the service keeps reading, answers pings, and sends nothing more).
    bool finish = true;
    // Faults, in the order a connection meets them:
    bool silent = false;                            // accept the TCP connection, then never speak
    std::chrono::milliseconds tls_delay{0};         // wait before the TLS handshake
    std::chrono::milliseconds upgrade_delay{0};     // wait before answering the upgrade
    std::optional<std::size_t> drop_after_audio_ms;    // close TCP without a close frame (0: right
                                                       // after the upgrade, before any message)
    std::optional<std::size_t> freeze_after_audio_ms;  // go silent: read nothing, send nothing,
                                                       // keep the socket open (a half-open peer;
                                                       // 0: right after the upgrade)
  };

  // Plain ws:// on 127.0.0.1.
  SpeechService();
  // TLS with this certificate and key (wss://localhost); e.g. TestCa::localhost(), or other_host()
  // for another host's certificate, or a leaf of a CA the client does not trust.
  explicit SpeechService(const test_support::CertificateFiles& tls);
  ~SpeechService();
  SpeechService(const SpeechService&) = delete;
  SpeechService& operator=(const SpeechService&) = delete;

  // ws://127.0.0.1:{port}/transcribe-websocket, or wss://localhost:{port}/transcribe-websocket.
  std::string url() const;
  std::string wss_url() const;  // wss://localhost:{port}/transcribe-websocket (TLS mode)
  unsigned short port() const;
  bool tls() const;

  void accept_key(const std::string& key);
  // Streams opened later with `key` are refused, as after its grant was released.
  void refuse_key(const std::string& key);
  // Messages sent one by one, each after the next binary audio message arrives; after the script
  // the service stays quiet. The default script recognises "xin chào" with a translation.
  void set_script(std::vector<json> messages);
  // The script's messages once every `every` audio messages instead of after each one.
  void set_pace(std::size_t every);
  // The messages that answer a "finalize" request, sent one after another, instead of the single
  // "<fin>" message; a list without "<fin>" leaves the request unanswered.
  void set_finalize_answer(std::vector<json> messages);

  // The plan of every later connection (the default plan: the shared script, "finished" answered).
  void set_plan(Plan plan);
  // Plans for the next connections, one each in arrival order; after them, set_plan's plan.
  void queue_plans(std::vector<Plan> plans);

  std::vector<Stream> streams() const;
  // Waits until `predicate(streams())` holds, at most `limit`.
  bool wait_for(const std::function<bool(const std::vector<Stream>&)>& predicate, std::chrono::milliseconds limit) const;

  // The default script: interim "xin", then final "xin chào" by speaker 1 in Vietnamese, its English
  // translation, and an endpoint.
  static std::vector<json> greeting_script();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A listener on 127.0.0.2 whose accept queue is full: a TCP connect to it neither succeeds nor
// fails, it hangs (its SYNs are dropped) until the client gives up or the tarpit goes away.
class Tarpit {
 public:
  Tarpit();
  ~Tarpit();
  Tarpit(const Tarpit&) = delete;
  Tarpit& operator=(const Tarpit&) = delete;
  boost::asio::ip::tcp::endpoint endpoint() const;

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  unsigned short port_ = 0;
};

}  // namespace quorvane::standins
