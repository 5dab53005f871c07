// What the speech service's answers become: words (one per final recognised token) and lines (one
// spoken sentence with its Vietnamese translation). The receiver of a live session owns one `Lines`
// and hands its `words` and `ready` on; nothing here locks.
#pragma once
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace quorvane::live_hear {

using Clock = std::chrono::steady_clock;

// A final spoken token not yet closed into a sentence; times in seconds on the video's time line.
struct SourceWord {
  std::string text;
  double start = 0, end = 0;
  bool vietnamese = false;
};

// A spoken sentence waiting for its translation.
struct Sentence {
  std::string text;
  double start = 0, end = 0;
};

// A translation that has stopped growing for this long closes its sentence even without a full stop.
inline constexpr std::chrono::milliseconds kTranslationQuiet{1200};

struct Lines {
  std::optional<double> interim_start;  // earliest start of the last message's non-final spoken tokens
  std::vector<json> words;              // [text, start_ms, end_ms, speaker, language, 0], not yet published
  std::vector<SourceWord> source_words;
  std::deque<Sentence> sentences;
  std::string translation;
  std::optional<Clock::time_point> translation_at;
  bool translation_open = false;
  std::vector<json> ready;  // {"start","end","source","translation"}, not yet published

  // Applies one parsed service message; `base` (seconds) moves token times onto the video's time line.
  void take(const json& message, double base, Clock::time_point now = Clock::now());
  // Closes the pending spoken words into a sentence, or straight into a line when they are mostly
  // Vietnamese and nothing waits before them.
  void finish();
  // Pairs waiting sentences with the translation collected so far; with `force` (end of stream)
  // everything pending is closed and what has no translation is dropped.
  void settle(bool force, Clock::time_point now = Clock::now());
};

}  // namespace quorvane::live_hear
