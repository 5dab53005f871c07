/*
 * Turns streamed transcription messages into finished lines of start, end, source text and
 * translation. take() sorts each message's tokens: final source tokens gather into words and
 * source_words, an end marker closes the gathered words into a sentence through finish(), and
 * final translation tokens accumulate into one translation string. settle() then pairs the oldest
 * queued sentence with that translation once it looks complete and pushes the pair onto ready;
 * mostly Vietnamese speech bypasses the queue with its source as its translation. Interim tokens
 * only move interim_start, the earliest time still being recognised.
 */
#include "src/live/lines.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "base/text.hpp"

namespace quorvane::live_hear {

namespace {

// Token fields with the defaults the service's omissions (and odd values) get.
std::string_view text_of(const json& token) {
  auto it = token.find("text");
  // Missing or non-string text reads as empty.
  if (it == token.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

double number_of(const json& token, const char* key) {
  auto it = token.find(key);
  // A missing or non-numeric time reads as 0, that is, the message's base.
  if (it == token.end() || !it->is_number()) return 0;
  return it->get<double>();
}

json value_of(const json& token, const char* key) {
  auto it = token.find(key);
  // Missing keys become null, so each words entry still has its speaker and language slots.
  return it == token.end() ? json(nullptr) : *it;
}

bool final_of(const json& token) {
  auto it = token.find("is_final");
  // Only a boolean true counts; a string or a number does not.
  return it != token.end() && it->is_boolean() && it->get<bool>();
}

bool translated(const json& token) {
  auto it = token.find("translation_status");
  return it != token.end() && it->is_string() && it->get_ref<const std::string&>() == "translation";
}

bool sentence_end(std::string_view t) {
  // ASCII and full-width sentence ends, plus the ellipsis, at the very end of the text.
  for (std::string_view end : {".", "!", "?", "…", "。", "！", "？"})
    if (t.ends_with(end)) return true;
  return false;
}

json line(double start, double end, std::string_view source, std::string_view translation) {
  return json{{"start", start}, {"end", end}, {"source", source}, {"translation", translation}};
}

}  // namespace

void Lines::take(const json& message, double base, Clock::time_point now) {
  // Reset per message: the translation stays open only while the latest message still carries an
  // unfinished translation token.
  translation_open = false;
  static const json& kNone = *new json(json::array());  // never destroyed: receivers may outlive main
  const json* tokens = &kNone;
  if (message.is_object()) {
    auto it = message.find("tokens");
    if (it != message.end() && it->is_array()) tokens = &*it;
  }
  static const json& kEmptyToken = *new json(json::object());
  bool end_marker = false, interim = false, added = false;
  std::optional<double> earliest;
  const double offset_ms = base * 1000;
  for (const json& item : *tokens) {
    // A non-object item reads as an empty token: not final, so it counts as interim starting at
    // base.
    const json& token = item.is_object() ? item : kEmptyToken;
    const std::string_view text = text_of(token);
    if (text == "<end>" || text == "<fin>") {
      end_marker = true;
      continue;
    }
    const bool is_final = final_of(token);
    if (translated(token)) {
      if (!is_final) {
        translation_open = true;
        continue;
      }
      // Gathered source words are closed into a sentence first, so a translation arriving before
      // an end marker has a sentence to attach to.
      if (sentences.empty()) finish();
      translation += text;
      translation_at = now;
      continue;
    }
    if (!is_final) {
      interim = true;
      // Times become seconds on the session clock: base 12.5 and start_ms 300 give 12.8.
      const double start = (number_of(token, "start_ms") + offset_ms) / 1000;
      if (!std::isnan(start) && (!earliest || start < *earliest)) earliest = start;
      continue;
    }
    if (text.empty()) continue;
    const double start_ms = number_of(token, "start_ms") + offset_ms;
    const double end_ms = number_of(token, "end_ms") + offset_ms;
    json language = value_of(token, "language");
    const bool vietnamese = language.is_string() && language.get_ref<const std::string&>() == "vi";
    // words keeps milliseconds, source_words seconds.
    words.push_back(json::array({text, start_ms, end_ms, value_of(token, "speaker"), std::move(language), 0}));
    source_words.push_back({std::string(text), start_ms / 1000, end_ms / 1000, vietnamese});
    added = true;
  }
  // Interim tokens set the earliest start (empty if none had a usable time); otherwise final words
  // or an end marker clear it, and a message with only translation tokens leaves it as it was.
  if (interim)
    interim_start = earliest;
  else if (added || end_marker)
    interim_start.reset();
  if (end_marker) finish();
  settle(false, now);
}

void Lines::finish() {
  if (source_words.empty()) return;
  std::string joined;
  // NaN ends are skipped; with none left, the end stays 0.
  double end = 0;
  std::size_t vietnamese = 0;
  for (const SourceWord& word : source_words) {
    joined += word.text;
    if (!std::isnan(word.end)) end = std::max(end, word.end);
    if (word.vietnamese) ++vietnamese;
  }
  const double start = source_words.front().start;
  const std::size_t count = source_words.size();
  source_words.clear();
  const std::string_view trimmed = text::trim(joined);
  if (trimmed.empty()) return;
  // Queued for translation unless more than half the words are Vietnamese: 4 words with 2
  // Vietnamese are queued, 5 with 3 are not. While sentences wait, every sentence is queued so
  // lines keep their order.
  if (count >= 2 * vietnamese || !sentences.empty())
    sentences.push_back({std::string(trimmed), start, end});
  else
    ready.push_back(line(start, end, trimmed, trimmed));  // spoken in Vietnamese: nothing to translate
}

void Lines::settle(bool force, Clock::time_point now) {
  if (force) finish();
  while (!sentences.empty()) {
    // The whole accumulated translation belongs to the oldest waiting sentence.
    const std::string t(text::trim(translation));
    if (t.empty()) {
      // Without a translation, an unforced call waits; a forced one drops the sentence without a
      // line.
      if (!force) return;
      translation.clear();
      sentences.pop_front();
      continue;
    }
    // Quiet: no final translation token for longer than kTranslationQuiet.
    const bool quiet = translation_at && now - *translation_at > kTranslationQuiet;
    const bool emit = force || (!translation_open && (sentence_end(t) || quiet));
    if (!emit) return;
    const Sentence& sentence = sentences.front();
    ready.push_back(line(sentence.start, sentence.end, sentence.text, t));
    translation.clear();
    sentences.pop_front();
    // An unforced call emits at most one line; the translation was just cleared, so the next
    // sentence would wait anyway.
    if (!force) return;
  }
}

}  // namespace quorvane::live_hear
