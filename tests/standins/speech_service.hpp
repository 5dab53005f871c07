// A stand-in for the realtime speech service: a websocket server on 127.0.0.1 that refuses an
// upgrade without an accepted "Authorization: Bearer" key, checks the start message, takes binary
// 16-bit PCM, and answers with scripted token messages and the service's error messages.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace quorvane::standins {

class SpeechService {
 public:
  // One stream as the service saw it.
  struct Stream {
    std::string authorization;   // the upgrade's header
    json start;                  // the start message (null until it came)
    std::size_t audio_bytes = 0;
    bool heard_sound = false;    // a sample other than zero arrived
    bool finalized = false;      // a "finalize" message came
    bool ended = false;          // the empty end-of-audio message came
  };

  SpeechService();
  ~SpeechService();
  SpeechService(const SpeechService&) = delete;
  SpeechService& operator=(const SpeechService&) = delete;

  std::string url() const;  // ws://127.0.0.1:{port}/transcribe-websocket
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

}  // namespace quorvane::standins
