#include "src/ai/note_chat.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <unordered_map>

#include "base/text.hpp"
#include "shell/router.hpp"
#include "src/account/account.hpp"
#include "src/ai/han.hpp"
#include "src/ai/prompts.hpp"

namespace quorvane::note_chat {

namespace {

using text::is_blank;
using text::scalar_count;
using text::trim;
using text::utf16_length;

constexpr std::array<std::string_view, 3> kImagePrefixes = {
    "data:image/png;base64,", "data:image/jpeg;base64,", "data:image/webp;base64,"};

bool image_ok(const std::string& image) {
  if (image.size() > kMaxImageBytes) return false;
  return std::any_of(kImagePrefixes.begin(), kImagePrefixes.end(),
                     [&](std::string_view prefix) { return image.starts_with(prefix); });
}

// Never throws: the texts come from parsed JSON or the checked stream, but a stray byte must not
// end the command.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Compact JSON printed straight from the fields, for an object that would cost more to build than
// to print: each string comes out byte for byte as `compact` prints it.
struct JsonWriter {
  std::string text;
  bool well_formed = true;  // every string was well-formed UTF-8, so `text` is too

  JsonWriter& raw(std::string_view s) {
    text.append(s);
    return *this;
  }

  JsonWriter& string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t start = text.size();
    text.push_back('"');
    std::size_t copied = 0;  // the bytes before this are in `text`
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        const std::size_t length = text::decode_at(s, i).length;
        if (length == 1) {
          // A byte outside any well-formed sequence: the library's replacement rules decide.
          text.resize(start);
          text.append(compact(json(std::string(s))));
          well_formed = false;
          return *this;
        }
        i += length;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      text.append(s.substr(copied, i - copied));
      text.push_back('\\');
      switch (c) {
        case '"': text.push_back('"'); break;
        case '\\': text.push_back('\\'); break;
        case '\b': text.push_back('b'); break;
        case '\t': text.push_back('t'); break;
        case '\n': text.push_back('n'); break;
        case '\f': text.push_back('f'); break;
        case '\r': text.push_back('r'); break;
        default:
          text.append("u00");
          text.push_back(kHex[c >> 4]);
          text.push_back(kHex[c & 0xF]);
      }
      copied = ++i;
    }
    text.append(s.substr(copied));
    text.push_back('"');
    return *this;
  }

  // The UTF-16 code units of `text`.
  std::size_t units() const {
    if (!well_formed) return utf16_length(text);
    // One unit for each character (each byte that is not a continuation byte), two for those of
    // four bytes.
    std::size_t count = 0;
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      count += static_cast<std::size_t>((c & 0xC0) != 0x80) + static_cast<std::size_t>(c >= 0xF0);
    }
    return count;
  }
};

// "s", an optional "+", then ASCII digits whose value fits in 64 bits.
std::optional<std::uint64_t> evidence_number(std::string_view content) {
  if (content.empty() || content.front() != 's') return std::nullopt;
  content.remove_prefix(1);
  if (!content.empty() && content.front() == '+') content.remove_prefix(1);
  if (content.empty()) return std::nullopt;
  for (char c : content)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(content.data(), content.data() + content.size(), value);
  if (error != std::errc() || end != content.data() + content.size()) return std::nullopt;
  return value;
}

// The beginning of a mark still being streamed: "[[" then nothing, an "s…" or part of "next]]".
bool unfinished_mark(std::string_view after_open) {
  if (after_open.empty() || after_open.front() == 's') return true;
  for (std::string_view start : {"n", "ne", "nex", "next", "next]"})
    if (after_open == start) return true;
  return false;
}

void drop_trailing_spaces(std::string& out) {
  while (!out.empty() && out.back() == ' ') out.pop_back();
}

// Where the character starting at byte `at` ends at most: decode_at reads no further.
std::size_t sequence_end(std::string_view s, std::size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  return at + (lead < 0xC2 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 1);
}

bool starts_alphanumeric(std::string_view s) {
  return !s.empty() && text::is_alphanumeric(text::decode_at(s, 0).scalar);
}

}  // namespace

// ---- the pure steps --------------------------------------------------------------------------------

Result<std::string> chat_input(const ChatRequest& request) {
  if (request.video_mode && *request.video_mode != "flexible") return fail(kBadMode);
  if (is_blank(request.question) || scalar_count(request.question) > kMaxQuestion) return fail(kBadQuestion);
  if (scalar_count(request.quote) > kMaxQuote) return fail(kQuoteTooLong);
  if (request.history.size() > kMaxTurns) return fail(kBadHistory);
  std::size_t history_chars = 0;
  for (const auto& turn : request.history) {
    if (turn.role != "user" && turn.role != "assistant") return fail(kBadHistory);
    history_chars += scalar_count(turn.content);
  }
  if (history_chars > kMaxHistoryChars) return fail(kBadHistory);
  if (request.images.size() > kMaxImages || !std::all_of(request.images.begin(), request.images.end(), image_ok))
    return fail(kBadImages);
  bool lines_blank = std::all_of(request.segments.begin(), request.segments.end(),
                                 [](const TranscriptSegment& s) { return is_blank(s.clean_text); });
  if (!request.video_mode && request.images.empty() && is_blank(request.summary) && is_blank(request.transcript) &&
      lines_blank)
    return fail(kNothingToAsk);

  // Printed straight from the request, as `compact` prints the object {attachedImages?, history,
  // note: {segments, summary, title, transcript}, question, quote?}: keys sorted, no spaces.
  JsonWriter out;
  std::size_t size = 256 + request.summary.size() + request.title.size() + request.transcript.size() +
                     request.question.size() + request.quote.size();
  for (const auto& s : request.segments)
    size += 96 + s.audio_source.size() + (s.speaker ? s.speaker->size() : 0) + s.clean_text.size() + s.timestamp.size();
  for (const auto& turn : request.history) size += 32 + turn.content.size() + turn.role.size();
  out.text.reserve(size);
  out.raw("{");
  if (!request.images.empty()) out.raw("\"attachedImages\":").raw(std::to_string(request.images.size())).raw(",");
  out.raw("\"history\":[");
  for (std::size_t i = 0; i < request.history.size(); ++i) {
    const auto& turn = request.history[i];
    out.raw(i == 0 ? "{\"content\":" : ",{\"content\":").string(turn.content);
    out.raw(",\"role\":").string(turn.role).raw("}");
  }
  out.raw("],\"note\":{\"segments\":[");
  for (std::size_t i = 0; i < request.segments.size(); ++i) {
    const auto& s = request.segments[i];
    out.raw(i == 0 ? "{\"id\":\"s" : ",{\"id\":\"s").raw(std::to_string(i + 1));
    out.raw("\",\"source\":").string(s.audio_source);
    out.raw(",\"speaker\":");
    if (s.speaker) out.string(*s.speaker);
    else out.raw("null");
    out.raw(",\"text\":").string(s.clean_text).raw(",\"timestamp\":").string(s.timestamp).raw("}");
  }
  out.raw("],\"summary\":").string(request.summary).raw(",\"title\":").string(request.title);
  out.raw(",\"transcript\":");
  out.string(request.segments.empty() ? std::string_view(request.transcript) : std::string_view());
  out.raw("},\"question\":").string(trim(request.question));
  if (!is_blank(request.quote)) out.raw(",\"quote\":").string(trim(request.quote));
  out.raw("}");
  if (out.units() + kNoteInstructionUnits >= kChatInputLimit)
    return fail(request.video_mode ? kVideoTooLong : kNoteTooLong);
  return std::move(out.text);
}

std::vector<std::string> split_follow_ups(std::string_view text) {
  std::vector<std::string> taken;
  std::size_t pos = 0;
  while (pos <= text.size() && taken.size() < kMaxFollowUps) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    // The leading run of list markers: ")", "*", "-", ".", "•" and digits.
    for (;;) {
      if (!line.empty() && (std::string_view(")*-.").find(line.front()) != std::string_view::npos ||
                            (line.front() >= '0' && line.front() <= '9')))
        line.remove_prefix(1);
      else if (line.starts_with("\u2022"))
        line.remove_prefix(3);
      else
        break;
    }
    line = trim(line);
    if (!line.empty() && scalar_count(line) <= kMaxFollowUpChars) taken.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return taken;
}

AnswerReader::AnswerReader(const std::vector<TranscriptSegment>& segments)
    : segments_(&segments), cited_(segments.size(), 0) {
  // Repeated ids cite once: every position maps to the first position holding its id.
  std::unordered_map<std::string_view, std::uint32_t> first;
  first.reserve(segments.size());
  first_.reserve(segments.size());
  for (std::uint32_t i = 0; i < segments.size(); ++i) first_.push_back(first.try_emplace(segments[i].id, i).first->second);
}

Result<ChatAnswer> AnswerReader::read(std::string_view text, bool incomplete) {
  constexpr std::string_view kNext = "[[next]]";
  constexpr std::size_t kEnd = std::string_view::npos;
  const auto& segments = *segments_;
  auto start_over = [this] {
    seen_.clear();
    resume_at_ = 0;
    out_.clear();
    for (std::uint32_t position : order_) cited_[position] = 0;
    order_.clear();
  };
  // No "[[next]]" lies wholly inside the bytes the previous read looked at: they were before its
  // first one. So the search starts just short of them.
  std::size_t next;
  if (text.starts_with(std::string_view(seen_))) {
    next = text.find(kNext, seen_.size() >= kNext.size() ? seen_.size() - (kNext.size() - 1) : 0);
    if (next != kEnd && next < seen_.size()) start_over();  // a new "[[next]]" cuts into them
  } else {
    start_over();
    next = text.find(kNext);
  }

  ChatAnswer result;
  result.incomplete = incomplete;
  std::string_view body = text;
  if (next != kEnd) {
    body = text.substr(0, next);
    result.follow_ups = split_follow_ups(text.substr(next + kNext.size()));
  }

  std::size_t pos = resume_at_;
  // How far into the body the choices so far have looked; kEnd once one depended on where it ends.
  std::size_t looked = seen_.size();
  auto look = [&](std::size_t end) {
    if (looked != kEnd) looked = end > body.size() ? kEnd : std::max(looked, end);
  };
  // The last point of this read the next one can take up, and the shortest `out_` since then
  // (dropping trailing spaces is the only change to what `out_` held there).
  std::size_t mark_pos = pos, mark_looked = looked, mark_out = out_.size(), mark_order = order_.size();
  std::size_t lowest = out_.size();
  auto save = [&] {
    if (looked == kEnd) return;
    mark_pos = pos;
    mark_looked = looked;
    mark_out = lowest = out_.size();
    mark_order = order_.size();
  };
  auto drop = [&] {
    drop_trailing_spaces(out_);
    lowest = std::min(lowest, out_.size());
  };

  for (;;) {
    std::size_t open = body.find("[[", pos);
    if (open == kEnd) {
      // All of it stays as it is, but a last "[" may yet start a mark.
      std::size_t end = body.size();
      if (end > pos && body[end - 1] == '[') --end;
      out_.append(body.substr(pos, end - pos));
      pos = end;
      look(end);
      save();
      out_.append(body.substr(pos));
      break;
    }
    out_.append(body.substr(pos, open - pos));
    pos = open;
    look(open);
    save();
    std::string_view after_open = body.substr(open + 2);
    std::size_t close = after_open.find("]]");
    if (close == kEnd) {
      if (!unfinished_mark(after_open)) out_.append(body.substr(open));
      break;
    }
    const std::size_t after = open + 2 + close + 2;
    look(after);
    auto number = evidence_number(after_open.substr(0, close));
    if (!number) {
      out_.append(body.substr(open, after - open));
      pos = after;
      continue;
    }
    std::size_t skip = body.find_first_not_of(" ,;", after);
    if (skip == kEnd) {
      looked = kEnd;
      pos = body.size();
      drop();
    } else {
      look(skip + (body[skip] == '[' ? 3 : 1));
      std::string_view left = body.substr(skip);
      if (left.starts_with("[[s") || std::string_view("\n!).:?").find(left.front()) != kEnd) {
        pos = skip;
        drop();
      } else {
        std::string_view stripped = text::trim_start(body.substr(after));
        const std::size_t word = body.size() - stripped.size();
        if (stripped.empty()) looked = kEnd;
        else look(sequence_end(body, word));
        pos = stripped.starts_with(';') || stripped.starts_with(',') ? word : after;
        look(sequence_end(body, pos));
        if (!starts_alphanumeric(body.substr(pos))) drop();
      }
    }
    if (*number >= 1 && *number <= segments.size()) {
      std::uint32_t canonical = first_[*number - 1];
      if (!cited_[canonical]) {
        cited_[canonical] = 1;
        order_.push_back(canonical);
      }
    }
  }

  result.evidence_ids.reserve(order_.size());
  for (std::uint32_t position : order_) result.evidence_ids.push_back(segments[position].id);
  std::string_view trimmed = trim(out_);
  const bool blank = trimmed.empty();
  if (!blank) result.answer.assign(trimmed);
  // Back to the last point the next read can take up.
  out_.resize(lowest);
  out_.resize(mark_out, ' ');
  for (std::size_t i = mark_order; i < order_.size(); ++i) cited_[order_[i]] = 0;
  order_.resize(mark_order);
  resume_at_ = mark_pos;
  seen_.append(text.substr(seen_.size(), mark_looked - seen_.size()));
  if (blank) return fail(kBlankAnswer);
  return result;
}

Result<ChatAnswer> parse_answer(std::string_view text, const std::vector<TranscriptSegment>& segments,
                                bool incomplete) {
  return AnswerReader(segments).read(text, incomplete);
}

std::string_view completed_prefix(std::string_view answer) {
  if (auto at = answer.rfind("\n\n"); at != std::string_view::npos) return answer.substr(0, at);
  if (auto at = answer.rfind('\n'); at != std::string_view::npos) return answer.substr(0, at);
  return {};
}

Result<std::string> continuation_input(std::string_view chat_input, std::string_view answer) {
  std::string_view completed = completed_prefix(answer);
  std::string_view unfinished = answer.substr(completed.size());
  json input;
  try {
    input = json::parse(chat_input);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!input.is_object()) return fail("the chat input is not a JSON object");
  input["continuation"] = json{{"completedAnswerTail", std::string(text::last_scalars(completed, kTailChars))},
                               {"unfinishedParagraph", std::string(unfinished)}};
  std::string printed = compact(input);
  if (utf16_length(printed) + kNoteInstructionUnits >= kContinuationLimit) return fail(kContinuationTooLong);
  return printed;
}

ordered_json to_json(const ChatAnswer& answer) {
  ordered_json out = ordered_json::object();
  out["answer"] = answer.answer;
  out["evidenceIds"] = answer.evidence_ids;
  out["followUps"] = answer.follow_ups;
  out["incomplete"] = answer.incomplete;
  return out;
}

// ---- the driver ------------------------------------------------------------------------------------

Mode mode_for(const ChatRequest& request) {
  if (request.video_mode) return {std::string(prompts::kChatVideo), "watch_chat", 1200};
  if (request.live) return {prompts::chat_live_system(), "live_chat", 900};
  return {std::string(prompts::kChatNote), "note_chat", 1800};
}

namespace {
// Joins the shown prefix and new text with a blank line, leaving out an empty piece.
std::string joined(std::string_view prefix, std::string_view text) {
  if (prefix.empty()) return std::string(text);
  if (text.empty()) return std::string(prefix);
  std::string out;
  out.reserve(prefix.size() + 2 + text.size());
  out.append(prefix).append("\n\n").append(text);
  return out;
}
}  // namespace

Task<Result<StreamResult>> ask_note_stream(const CallSettings& settings, std::string user, std::string prefix) {
  using clock = std::chrono::steady_clock;
  auto last = clock::now() - std::chrono::seconds(1);  // the first text shows at once
  AnswerReader reader(settings.segments);
  account::Progress progress = [&settings, &prefix, &last, &reader](const std::string& so_far) {
    if (!settings.sink) return;
    auto now = clock::now();
    if (now - last < std::chrono::milliseconds(40)) return;
    last = now;
    std::string shown = prefix.empty() ? so_far : joined(prefix, so_far);
    if (auto partial = reader.read(shown, true)) settings.sink(*partial);
  };
  auto completion = co_await account::ai_complete_stream_with_images(settings.mode.system, std::move(user),
                                                                      settings.images, settings.mode.max_tokens,
                                                                      settings.mode.feature, progress);
  if (!completion) co_return std::move(completion).take_error();
  // The transport refuses a blank answer with the stream's error or the no-content text; a text of
  // only Unicode white space is refused the same way here.
  if (text::is_blank(completion->content)) co_return fail(account::kNoContent);
  co_return StreamResult{std::move(completion->content), std::move(completion->finish_reason)};
}

Task<Result<Completed>> complete_chat(const CallSettings& settings, std::string user) {
  auto first = co_await ask_note_stream(settings, user, std::string());
  if (!first) co_return std::move(first).take_error();
  Completed answer{std::move(first->text), first->finish_reason == "length"};
  for (int attempt = 1; attempt < kMaxCalls;) {
    ++attempt;
    if (!answer.incomplete) break;
    auto continuation = continuation_input(user, answer.text);
    if (!continuation) break;
    std::string prefix(completed_prefix(answer.text));
    auto next = co_await ask_note_stream(settings, std::move(*continuation), prefix);
    if (!next) break;  // the answer so far stands, still marked incomplete
    answer.text = joined(prefix, next->text);
    answer.incomplete = next->finish_reason == "length";
  }
  co_return answer;
}

Task<Result<ChatAnswer>> ask_note(ChatRequest request, AnswerSink sink) {
  auto input = chat_input(request);
  if (!input) co_return std::move(input).take_error();
  CallSettings settings{mode_for(request), std::move(request.images), std::move(request.segments), sink};
  auto completed = co_await complete_chat(settings, std::move(*input));
  if (!completed) co_return std::move(completed).take_error();
  auto answer = parse_answer(completed->text, settings.segments, completed->incomplete);
  if (!answer) co_return std::move(answer).take_error();
  if (!han::wants_han(request.question)) {
    std::vector<std::string> texts;
    texts.reserve(1 + answer->follow_ups.size());
    texts.push_back(answer->answer);
    for (const auto& question : answer->follow_ups) texts.push_back(question);
    co_await han::repair_all(texts);
    answer->answer = std::move(texts[0]);
    for (std::size_t i = 0; i < answer->follow_ups.size(); ++i) answer->follow_ups[i] = std::move(texts[i + 1]);
  }
  if (sink) sink(*answer);
  co_return std::move(*answer);
}

}  // namespace quorvane::note_chat

namespace quorvane::note_chat {

std::vector<shell::Command> commands() {
  std::vector<shell::Command> out;
  out.push_back(shell::async_command(
      "ask_note", {shell::record_of<ChatRequest>("request"), shell::channel()},
      shell::AsyncHandler([](shell::Invocation call) -> Task<Result<ordered_json>> {
        shell::ProgressSender channel = call.args.channel();
        // A page that has gone is no reason to stop; its items are dropped.
        AnswerSink sink = [channel](const ChatAnswer& item) { (void)channel.send(to_json(item)); };
        auto answer = co_await ask_note(call.args.read<ChatRequest>("request"), std::move(sink));
        if (!answer) co_return std::move(answer).take_error();
        co_return to_json(*answer);
      })));
  return out;
}

}  // namespace quorvane::note_chat
