/*
 * Turns the speech service's token replies for one source into transcript messages. take appends
 * final tokens to the open utterance, gathers non-final ones as a pending tail, and emits an
 * interim. An <end> or <fin> token closes the utterance into a final transcript, or into a
 * retraction if it was blank. When translating, each utterance gets a Translation entry in a
 * bounded queue that translated tokens fill by source language. Entries are emitted as live
 * translations and removed once settled, and finish flushes everything at the end of a stream.
 */
#include "worker/transcript.hpp"

#include <algorithm>
#include <chrono>

#include "worker/service.hpp"

namespace quorvane::speech_worker {

namespace {

// Strips spaces, tabs and line breaks from both ends. All-blank text becomes empty.
std::string trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string text_of(const json& token) {
  auto found = token.find("text");
  return found != token.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Translated tokens carry no timing or confidence: every such member is optional.
std::optional<double> number_of(const json& token, const char* name) {
  auto found = token.find(name);
  if (found == token.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

constexpr std::size_t kWaitingLimit = 64;  // utterances waiting for a translation

// Only a strictly larger count replaces the best, so ties go to the first key in map order. An
// empty map gives an empty string.
std::string most_frequent(const std::map<std::string, int>& counts) {
  std::string best;
  int n = 0;
  for (const auto& [key, count] : counts)
    if (count > n) best = key, n = count;
  return best;
}

}  // namespace

std::string speaker_label(const std::string& source, const json& speaker) {
  // A numeric speaker id is dumped as JSON, so 2 becomes "2". The prefix depends on whether the
  // source is the microphone.
  std::string id = speaker.is_string() ? speaker.get<std::string>() : speaker.dump();
  return (source == "microphone" ? "Micro " : "Người nói ") + id;
}

Transcript::Transcript(std::int64_t generation, std::string source, double t0, bool translate, Emit emit, Name name)
    : generation_(generation), source_(std::move(source)), t0_(t0), translate_(translate), emit_(std::move(emit)),
      name_(std::move(name)) {}

std::string Transcript::new_id() {
  auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The counter keeps ids distinct when two utterances open within the same millisecond.
  return source_ + "-" + std::to_string(generation_) + "-" + std::to_string(stamp) + "-" + std::to_string(++counter_);
}

std::optional<std::string> Transcript::speaker_of(const Utterance& u) const {
  if (u.speakers.empty()) return std::nullopt;
  // The label counted on the most final tokens, passed through the owner's naming callback.
  return name_(most_frequent(u.speakers));
}

void Transcript::open_utterance() {
  open_ = Utterance{new_id()};
  if (!translate_) return;
  // The entry is created together with the utterance, before any translated tokens arrive. A 65th
  // waiting entry pushes out the oldest.
  translations_.push_back(Translation{open_->id});
  // Utterances whose translation never comes must not pile up for the whole meeting.
  if (translations_.size() > kWaitingLimit) translations_.pop_front();
}

Transcript::Translation* Transcript::waiting(const std::string& id) {
  for (auto& t : translations_)
    if (t.id == id) return &t;
  return nullptr;
}

// Returns the oldest waiting entry whose language matches the token's source_language. A token
// without one goes to the oldest entry of any language.
Transcript::Translation* Transcript::translation_for(const json& token) {
  auto found = token.find("source_language");
  std::string language = found != token.end() && found->is_string() ? found->get<std::string>() : std::string();
  for (auto& t : translations_)
    if (language.empty() || t.language == language) return &t;
  return nullptr;  // a translation of nothing we have shown
}

bool Transcript::take(const json& message) {
  auto tokens = message.find("tokens");
  if (tokens == message.end() || !tokens->is_array()) return false;
  std::string pending_text;  // non-final words of the open utterance
  std::optional<double> pending_start;
  bool fin = false, spoken_changed = false;
  for (const auto& token : *tokens) {
    if (!token.is_object()) continue;
    std::string text = text_of(token);
    // Both markers close the utterance and reset the pending tail. Only <fin> is reported back as
    // a finished finalize.
    if (text == "<end>" || text == "<fin>") {
      fin |= text == "<fin>";
      close_utterance();
      pending_text.clear();
      pending_start.reset();
      spoken_changed = false;
      continue;
    }
    bool final = token.value("is_final", json()) == true;
    if (token.value("translation_status", json()) == "translation") {
      Translation* t = translation_for(token);
      if (!t) continue;
      (final ? t->text : t->pending) += text;
      t->touched = true;
      continue;
    }
    if (text.empty()) continue;
    if (!open_) open_utterance();
    auto start = number_of(token, "start_ms");
    if (final) {
      open_->text += text;
      // start_ms comes from the first final token with one, and end_ms from the latest final
      // token.
      if (start && !open_->start_ms) open_->start_ms = start;
      if (auto end = number_of(token, "end_ms")) open_->end_ms = end;
      if (auto s = token.find("speaker"); s != token.end() && !s->is_null()) ++open_->speakers[speaker_label(source_, *s)];
    } else {
      // Non-final words live only for this reply; each reply restates them.
      pending_text += text;
      if (start && !pending_start) pending_start = start;
    }
    if (auto l = token.find("language"); l != token.end() && l->is_string() && !l->get<std::string>().empty()) {
      if (final) ++open_->languages[l->get<std::string>()];
      // The waiting entry's language follows the utterance's majority language, or this token's
      // language until a final token has counted one.
      if (Translation* t = waiting(open_->id))
        t->language = open_->languages.empty() ? l->get<std::string>() : most_frequent(open_->languages);
    }
    spoken_changed = true;
  }

  // An interim goes out only when spoken tokens changed and the text is not blank. For example,
  // final "Hello" plus pending " wor" shows "Hello wor".
  if (open_ && spoken_changed && !trimmed(open_->text + pending_text).empty()) {
    // The start falls back from the first final start to the first pending start, then to 0 ms.
    double started_at = at(open_->start_ms.value_or(pending_start.value_or(0)));
    if (Translation* t = waiting(open_->id)) t->started_at = started_at;
    auto speaker = speaker_of(*open_);
    emit_(json{{"type", "transcript_interim"},
               {"generation", generation_},
               {"id", open_->id},
               {"text", trimmed(open_->text + pending_text)},
               {"source", source_},
               {"started_at", started_at},
               {"speaker", speaker ? json(*speaker) : json(nullptr)},
               {"language", most_frequent(open_->languages)}});
    // shown records that an interim was emitted, so a later blank close must retract it.
    open_->shown = true;
  }
  send_translations();
  return fin;
}

void Transcript::send_translations() {
  for (auto it = translations_.begin(); it != translations_.end();) {
    if (!it->touched) {
      ++it;
      continue;
    }
    it->touched = false;
    // Settled means the spoken side is closed, nothing non-final remains and some final
    // translation exists. Only then is the entry erased.
    bool settled = it->spoken_done && it->pending.empty() && !it->text.empty();
    send_translation(*it, settled);
    it->pending.clear();
    it = settled ? translations_.erase(it) : std::next(it);
  }
}

void Transcript::send_translation(const Translation& t, bool final) {
  emit_(json{{"type", "live_translation"},
             {"generation", generation_},
             {"id", t.id},
             {"text", trimmed(t.text + t.pending)},
             {"stable", trimmed(t.text)},
             {"final", final},
             {"started_at", t.started_at}});
}

void Transcript::close_utterance() {
  if (!open_) return;
  Utterance u = std::move(*open_);
  // The utterance is taken out before anything is emitted, so the next spoken token opens a fresh
  // one.
  open_.reset();
  std::string text = trimmed(u.text);
  auto waiting_for = std::find_if(translations_.begin(), translations_.end(), [&](const Translation& t) { return t.id == u.id; });
  if (text.empty()) {
    // A blank utterance is retracted only if an interim was shown; otherwise it vanishes with no
    // message.
    if (u.shown) emit_(json{{"type", "transcript_retract"}, {"generation", generation_}, {"id", u.id}});
    if (waiting_for != translations_.end()) translations_.erase(waiting_for);
    return;
  }
  auto speaker = speaker_of(u);
  double start = u.start_ms.value_or(0);
  std::string language = most_frequent(u.languages);
  if (waiting_for != translations_.end()) {
    // Speech already in the target language with no translated text at all drops its entry.
    // Otherwise the entry is marked done, so its next touched send can settle it.
    if (language == kTranslationTarget && waiting_for->text.empty() && waiting_for->pending.empty()) {
      translations_.erase(waiting_for);  // already in the target language: no translation comes
    } else {
      waiting_for->spoken_done = true;
      if (!language.empty()) waiting_for->language = language;
      waiting_for->started_at = at(start);
    }
  }
  // ended_at falls back to the start when no final token carried end_ms. raw_text keeps the
  // untrimmed text.
  emit_(json{{"type", "transcript"},
             {"generation", generation_},
             {"id", u.id},
             {"text", text},
             {"raw_text", u.text},
             {"source", source_},
             {"started_at", at(start)},
             {"ended_at", at(u.end_ms.value_or(start))},
             {"speaker", speaker ? json(*speaker) : json(nullptr)},
             {"speaker_provisional", false},
             {"language", language}});
}

void Transcript::finish() {
  close_utterance();
  // Entries with any final text are sent as final, ignoring their pending part. Entries with no
  // final text are dropped unsent.
  for (auto& t : translations_)
    if (!t.text.empty()) send_translation(t, true);
  translations_.clear();
}

}  // namespace quorvane::speech_worker
