// Turns the service's token messages of one source's stream into the page's transcript messages:
// interim text while an utterance is recognised, the finished utterance at an endpoint, and the
// live translation that follows it.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace quorvane::speech_worker {

class Transcript {
 public:
  using Emit = std::function<void(json)>;
  using Name = std::function<std::string(const std::string& label)>;  // label -> shown name

  // `t0`: the wall-clock time (seconds since the epoch) of the stream's first sample.
  Transcript(std::int64_t generation, std::string source, double t0, bool translate, Emit emit, Name name);

  // One service message (its "tokens"); answers true when it carried the "<fin>" that answers a
  // finalize request (an endpoint "<end>" does not: words may still be on their way).
  bool take(const json& message);
  // Closes what is open, as at the end of the stream.
  void finish();

 private:
  struct Utterance {
    std::string id;
    std::string text;      // final spoken text
    std::optional<double> start_ms, end_ms;
    std::map<std::string, int> speakers;
    std::map<std::string, int> languages;
    bool shown = false;    // an interim went out
  };
  // An utterance waiting for its translation. The service translates each spoken language in
  // order, so translated tokens belong to the oldest waiting utterance of their source language.
  struct Translation {
    std::string id;
    double started_at = 0;
    std::string language;  // the utterance's spoken language, as far as recognised
    std::string text;      // final translated text
    std::string pending;   // non-final translated text of the current message
    bool spoken_done = false;
    bool touched = false;  // changed by the current message
  };

  std::string new_id();
  void open_utterance();
  void close_utterance();
  Translation* waiting(const std::string& id);
  Translation* translation_for(const json& token);
  void send_translations();
  void send_translation(const Translation& t, bool final);
  double at(double ms) const { return t0_ + ms / 1000.0; }
  std::optional<std::string> speaker_of(const Utterance& u) const;

  std::int64_t generation_;
  std::string source_;
  double t0_;
  bool translate_;
  Emit emit_;
  Name name_;
  std::optional<Utterance> open_;
  std::deque<Translation> translations_;
  std::uint64_t counter_ = 0;
};

// Speaker labels of the service ("1", "2", …) as shown for a source.
std::string speaker_label(const std::string& source, const json& speaker);

}  // namespace quorvane::speech_worker
