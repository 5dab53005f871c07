#include "worker/transcript.hpp"

#include <chrono>

namespace quorvane::speech_worker {

namespace {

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

std::string most_frequent(const std::map<std::string, int>& counts) {
  std::string best;
  int n = 0;
  for (const auto& [key, count] : counts)
    if (count > n) best = key, n = count;
  return best;
}

}  // namespace

std::string speaker_label(const std::string& source, const json& speaker) {
  std::string id = speaker.is_string() ? speaker.get<std::string>() : speaker.dump();
  return (source == "microphone" ? "Micro " : "Người nói ") + id;
}

Transcript::Transcript(std::int64_t generation, std::string source, double t0, bool translate, Emit emit, Name name)
    : generation_(generation), source_(std::move(source)), t0_(t0), translate_(translate), emit_(std::move(emit)),
      name_(std::move(name)) {}

std::string Transcript::new_id() {
  auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return source_ + "-" + std::to_string(generation_) + "-" + std::to_string(stamp) + "-" + std::to_string(++counter_);
}

std::optional<std::string> Transcript::speaker_of(const Utterance& u) const {
  if (u.speakers.empty()) return std::nullopt;
  return name_(most_frequent(u.speakers));
}

bool Transcript::take(const json& message) {
  auto tokens = message.find("tokens");
  if (tokens == message.end() || !tokens->is_array()) return false;
  std::string pending_text, pending_translation;
  std::optional<double> pending_start;
  bool marker = false, spoken_changed = false, translation_changed = false, translation_open = false;
  for (const auto& token : *tokens) {
    if (!token.is_object()) continue;
    std::string text = text_of(token);
    if (text == "<end>" || text == "<fin>") {
      marker = true;
      continue;
    }
    bool final = token.value("is_final", json()) == true;
    if (token.value("translation_status", json()) == "translation") {
      if (final) {
        if (translations_.empty()) continue;  // a translation of nothing we have shown
        translations_.front().text += text;
      } else {
        pending_translation += text;
        translation_open = true;
      }
      translation_changed = true;
      continue;
    }
    if (text.empty()) continue;
    if (!open_) open_ = Utterance{new_id()};
    auto start = number_of(token, "start_ms");
    if (final) {
      open_->text += text;
      if (start && !open_->start_ms) open_->start_ms = start;
      if (auto end = number_of(token, "end_ms")) open_->end_ms = end;
      if (auto s = token.find("speaker"); s != token.end() && !s->is_null()) ++open_->speakers[speaker_label(source_, *s)];
      if (auto l = token.find("language"); l != token.end() && l->is_string()) ++open_->languages[l->get<std::string>()];
    } else {
      pending_text += text;
      if (start && !pending_start) pending_start = start;
    }
    spoken_changed = true;
  }

  if (open_ && spoken_changed && !trimmed(open_->text + pending_text).empty()) {
    if (translate_ && (translations_.empty() || translations_.back().id != open_->id))
      translations_.push_back(Translation{open_->id, at(open_->start_ms.value_or(pending_start.value_or(0)))});
    auto speaker = speaker_of(*open_);
    emit_(json{{"type", "transcript_interim"},
               {"generation", generation_},
               {"id", open_->id},
               {"text", trimmed(open_->text + pending_text)},
               {"source", source_},
               {"started_at", at(open_->start_ms.value_or(pending_start.value_or(0)))},
               {"speaker", speaker ? json(*speaker) : json(nullptr)},
               {"language", most_frequent(open_->languages)}});
    open_->shown = true;
  }
  if (marker) close_utterance();
  if (translate_ && !translations_.empty() && translation_changed) {
    auto& front = translations_.front();
    bool settled = front.spoken_done && !translation_open && !front.text.empty();
    send_translation(front, pending_translation, settled);
    if (settled) translations_.pop_front();
  }
  return marker;
}

void Transcript::send_translation(Translation& t, const std::string& pending, bool final) {
  emit_(json{{"type", "live_translation"},
             {"generation", generation_},
             {"id", t.id},
             {"text", trimmed(t.text + pending)},
             {"stable", trimmed(t.text)},
             {"final", final},
             {"started_at", t.started_at}});
}

void Transcript::close_utterance() {
  if (!open_) return;
  Utterance u = std::move(*open_);
  open_.reset();
  std::string text = trimmed(u.text);
  if (text.empty()) {
    if (u.shown) emit_(json{{"type", "transcript_retract"}, {"generation", generation_}, {"id", u.id}});
    if (!translations_.empty() && translations_.back().id == u.id) translations_.pop_back();
    return;
  }
  for (auto& t : translations_)
    if (t.id == u.id) t.spoken_done = true;
  auto speaker = speaker_of(u);
  double start = u.start_ms.value_or(0);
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
             {"language", most_frequent(u.languages)}});
}

void Transcript::finish() {
  close_utterance();
  for (auto& t : translations_)
    if (!t.text.empty()) send_translation(t, "", true);
  translations_.clear();
}

}  // namespace quorvane::speech_worker
