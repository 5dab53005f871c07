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

  json segments = json::array();
  for (std::size_t i = 0; i < request.segments.size(); ++i) {
    const auto& s = request.segments[i];
    json line = json::object();
    line["id"] = "s" + std::to_string(i + 1);
    line["source"] = s.audio_source;
    line["speaker"] = s.speaker ? json(*s.speaker) : json(nullptr);
    line["text"] = s.clean_text;
    line["timestamp"] = s.timestamp;
    segments.push_back(std::move(line));
  }
  json history = json::array();
  for (const auto& turn : request.history) history.push_back(json{{"content", turn.content}, {"role", turn.role}});
  json input = json::object();
  if (!request.images.empty()) input["attachedImages"] = request.images.size();
  input["history"] = std::move(history);
  input["note"] = json{{"segments", std::move(segments)},
                       {"summary", request.summary},
                       {"title", request.title},
                       {"transcript", request.segments.empty() ? request.transcript : std::string()}};
  input["question"] = std::string(trim(request.question));
  if (!is_blank(request.quote)) input["quote"] = std::string(trim(request.quote));
  std::string printed = compact(input);
  if (utf16_length(printed) + kNoteInstructionUnits >= kChatInputLimit)
    return fail(request.video_mode ? kVideoTooLong : kNoteTooLong);
  return printed;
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

AnswerReader::AnswerReader(const std::vector<TranscriptSegment>& segments) : segments_(&segments) {
  // Repeated ids cite once: every position maps to the first position holding its id.
  std::unordered_map<std::string_view, std::uint32_t> first;
  first.reserve(segments.size());
  first_.reserve(segments.size());
  for (std::uint32_t i = 0; i < segments.size(); ++i) first_.push_back(first.try_emplace(segments[i].id, i).first->second);
}

Result<ChatAnswer> AnswerReader::read(std::string_view text, bool incomplete) const {
  const auto& segments = *segments_;
  ChatAnswer result;
  result.incomplete = incomplete;
  std::string_view body = text;
  if (auto next = text.find("[[next]]"); next != std::string_view::npos) {
    body = text.substr(0, next);
    result.follow_ups = split_follow_ups(text.substr(next + 8));
  }
  std::string out;
  out.reserve(body.size());
  std::vector<std::uint8_t> cited(segments.size(), 0);
  std::string_view rest = body;
  for (;;) {
    std::size_t open = rest.find("[[");
    if (open == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, open));
    std::string_view after_open = rest.substr(open + 2);
    std::size_t close = after_open.find("]]");
    if (close == std::string_view::npos) {
      if (!unfinished_mark(after_open)) out.append(rest.substr(open));
      break;
    }
    std::string_view content = after_open.substr(0, close);
    std::string_view after = after_open.substr(close + 2);
    auto number = evidence_number(content);
    if (!number) {
      out.append(rest.substr(open, 2 + close + 2));
      rest = after;
      continue;
    }
    std::size_t skip = after.find_first_not_of(" ,;");
    std::string_view left = skip == std::string_view::npos ? std::string_view() : after.substr(skip);
    if (left.empty()) {
      rest = {};
      drop_trailing_spaces(out);
    } else if (left.starts_with("[[s") || std::string_view("\n!).:?").find(left.front()) != std::string_view::npos) {
      rest = left;
      drop_trailing_spaces(out);
    } else {
      std::string_view stripped = text::trim_start(after);
      rest = stripped.starts_with(';') || stripped.starts_with(',') ? stripped : after;
      if (!starts_alphanumeric(rest)) drop_trailing_spaces(out);
    }
    if (*number >= 1 && *number <= segments.size()) {
      std::uint32_t canonical = first_[*number - 1];
      if (!cited[canonical]) {
        cited[canonical] = 1;
        result.evidence_ids.push_back(segments[canonical].id);
      }
    }
  }
  std::string_view trimmed = trim(out);
  if (trimmed.empty()) return fail(kBlankAnswer);
  const std::size_t from = static_cast<std::size_t>(trimmed.data() - out.data());
  out.resize(from + trimmed.size());
  out.erase(0, from);
  result.answer = std::move(out);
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
  const AnswerReader reader(settings.segments);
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
