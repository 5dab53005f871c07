/*
 * Builds the summary and title requests, sends them to the account service, turns the answers back
 * into checked records, and registers three async shell commands. A summary runs
 * summarize_segments → summary_request → ai_completion → parse_json_object → han::repair_json →
 * summary_from_value. The request's ShortIds is the state linking the two ends: the same numbering
 * that replaces segment ids with s1, s2… in the prompt maps the model's citations back to segment
 * ids.
 */
#include "src/ai/summary.hpp"

#include <limits>

#include "base/text.hpp"
#include "shell/router.hpp"
#include "src/account/account.hpp"
#include "src/ai/han.hpp"
#include "src/ai/prompts.hpp"

namespace quorvane::ai {

Task<Result<std::string>> ai_completion(std::string user, std::string feature, std::string system,
                                        std::uint32_t max_tokens, bool json_answer) {
  // account::ai_complete takes its arguments in a different order (system, user, tokens, json
  // flag, feature) from this wrapper.
  co_return co_await account::ai_complete(std::move(system), std::move(user), max_tokens, json_answer,
                                          std::move(feature));
}

// A new id is numbered from the count of ids already assigned, so the first unseen segment gets
// "s1", the next "s2". A segment met again gets its earlier id. The reference returned points into
// by_segment.
const std::string& short_id(const std::string& segment_id, ShortIds& ids) {
  auto found = ids.by_segment.find(segment_id);
  if (found != ids.by_segment.end()) return found->second;
  std::string id = "s" + std::to_string(ids.by_segment.size() + 1);
  ids.aliases.emplace(id, segment_id);
  return ids.by_segment.emplace(segment_id, std::move(id)).first->second;
}

namespace {

// Every other audio source, the empty one included, gets the last word.
std::string_view source_word(std::string_view audio_source) {
  if (audio_source == "microphone") return "mic";
  if (audio_source == "file") return "file";
  return "máy";
}

}  // namespace

// For example "[s1] A (mic): hello", or "[s1] (mic): hello" with no speaker; the clean text is
// used, not the raw text.
std::string segment_line(const TranscriptSegment& segment, ShortIds& ids) {
  std::string line = "[";
  line += short_id(segment.id, ids);
  line += ']';
  if (segment.speaker) {
    line += ' ';
    line += *segment.speaker;
  }
  line += " (";
  line += source_word(segment.audio_source);
  line += "): ";
  line += segment.clean_text;
  return line;
}

SummaryRequest summary_request(const std::vector<TranscriptSegment>& segments,
                               std::optional<MeetingSummary> previous, const std::optional<std::string>& source) {
  SummaryRequest request;
  // Both current and previous evidence ids become known, so validation keeps citations carried
  // over from the previous summary even when those segments are not resent.
  for (const auto& segment : segments) request.known.insert(segment.id);
  // The previous summary's evidence is numbered first, in the walk order of its lists.
  if (previous) {
    // The previous summary's evidence is numbered before the new lines, and each id is rewritten
    // to its short form in place. The JSON shown to the model therefore cites the same short ids
    // the transcript lines use.
    for (std::vector<std::string>* list : evidence_lists(*previous)) {
      for (std::string& id : *list) {
        request.known.insert(id);
        id = short_id(id, request.ids);
      }
    }
  }
  std::string lines;
  for (const auto& segment : segments) {
    // Lines are joined by '\n' with none after the last.
    if (&segment != &segments.front()) lines += '\n';
    lines += segment_line(segment, request.ids);
  }

  const std::string_view trimmed = source ? text::trim(*source) : std::string_view();
  // A source that is absent or only white space selects the meeting wording; any other source
  // selects the generic wording and adds a source line ahead of the transcript.
  const bool generic = !trimmed.empty();
  const std::string_view label = generic ? "bản ghi" : "cuộc họp";
  std::string source_line;
  if (generic) {
    source_line = "NGUỒN: ";
    source_line += trimmed;
    source_line += "\n\n";
  }
  request.system = prompts::summary_system(prompts::merge_rule(previous.has_value(), label), generic);

  request.user = std::move(source_line);
  if (previous) {
    // The summary came through the strict reader, so its JSON form is shallow and prints safely.
    std::string shown;
    try {
      shown = compact_json(record::to_json(*previous)).dump();
    } catch (const std::exception&) {
      // If dumping throws, the model is shown null as the existing summary, and the request still
      // goes out.
      shown = "null";
    }
    request.user += "BẢN TÓM TẮT HIỆN CÓ:\n";
    request.user += shown;
    request.user += "\n\nTRANSCRIPT MỚI CÓ ID:\n";
    request.user += lines;
    request.user += '\n';
  } else {
    request.user += "TRANSCRIPT CÓ ID:\n";
    request.user += lines;
  }
  return request;
}

Result<MeetingSummary> summary_from_value(const json& value, const SummaryRequest& request) {
  auto summary = read_summary(value);
  if (!summary) return fail(kSchemaMismatch + summary.error());
  // Aliases are mapped before validation because known holds segment ids. A short id the model
  // invented has no alias and is dropped here.
  map_evidence(*summary, request.ids.aliases);
  return validate_summary_with(std::move(*summary), request.known);
}

Task<Result<MeetingSummary>> summarize_segments(std::vector<TranscriptSegment> segments,
                                                std::optional<MeetingSummary> previous,
                                                std::optional<std::string> source) {
  // With no segments the model is not called, and any previous summary is returned exactly as
  // received, without validation.
  if (segments.empty()) co_return previous ? std::move(*previous) : MeetingSummary{};
  const SummaryRequest request = summary_request(segments, std::move(previous), source);
  auto content = co_await ai_completion(request.user, "summary", request.system, kSummaryMaxTokens, true);
  if (!content) co_return std::move(content).take_error();
  auto value = parse_json_object(*content);
  if (!value) co_return std::move(value).take_error();
  // The repair runs on the parsed value before the strict reader sees it.
  co_await han::repair_json(*value);
  co_return summary_from_value(*value, request);
}

std::optional<std::string> title_user_text(std::string_view transcript) {
  // Only the last kTitleTailChars characters are sent. A blank tail yields nullopt, and
  // suggest_title then returns "" without calling the model.
  const std::string_view tail = text::last_scalars(transcript, kTitleTailChars);
  if (text::is_blank(tail)) return std::nullopt;
  std::string user = "TRANSCRIPT:\n";
  user += tail;
  return user;
}

std::string_view first_line(std::string_view content) {
  // "Title\r\nmore" gives "Title". When there is no newline, the line is the whole content and a
  // trailing '\r' is kept.
  std::string_view line = content.substr(0, content.find('\n'));
  if (line.size() < content.size() && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

Task<Result<std::string>> suggest_title(std::string transcript) {
  auto user = title_user_text(transcript);
  if (!user) co_return std::string();
  auto content = co_await ai_completion(std::move(*user), "title", std::string(prompts::kTitleSystem), kTitleMaxTokens,
                                        false);
  if (!content) co_return std::move(content).take_error();
  // Only the answer's first line is repaired and cleaned.
  std::string line = co_await han::repair(std::string(first_line(*content)));
  co_return clean_title(line);
}

std::vector<shell::Command> commands() {
  std::vector<shell::Command> out;
  out.push_back(shell::async_command(
      "summarize_segments",
      {shell::record_list_of<TranscriptSegment>("segments"),
       shell::optional(shell::record_of<MeetingSummary>("previousSummary")), shell::optional(shell::text("source"))},
      [](shell::Invocation call) -> Task<Result<ordered_json>> {
        auto summary = co_await summarize_segments(call.args.read_list<TranscriptSegment>("segments"),
                                                   call.args.read_opt<MeetingSummary>("previousSummary"),
                                                   call.args.opt_text("source"));
        if (!summary) co_return std::move(summary).take_error();
        co_return record::to_ordered_json(*summary);
      }));
  out.push_back(shell::async_command("suggest_title", {shell::text("transcript")},
                                     [](shell::Invocation call) -> Task<Result<ordered_json>> {
                                       auto title = co_await suggest_title(call.args.text("transcript"));
                                       if (!title) co_return std::move(title).take_error();
                                       co_return ordered_json(std::move(*title));
                                     }));
  out.push_back(shell::async_command(
      "ai_completion",
      {shell::text("user"), shell::text("feature"), shell::text("system"), shell::u64("maxTokens"),
       shell::boolean("json")},
      [](shell::Invocation call) -> Task<Result<ordered_json>> {
        const std::uint64_t max_tokens = call.args.u64("maxTokens");
        // The argument is read as u64 and range-checked here, so 4294967296 fails with this
        // message instead of wrapping in the cast.
        if (max_tokens > std::numeric_limits<std::uint32_t>::max())
          co_return fail("invalid value: integer `" + std::to_string(max_tokens) + "`, expected u32");
        auto content = co_await ai_completion(call.args.text("user"), call.args.text("feature"),
                                              call.args.text("system"), static_cast<std::uint32_t>(max_tokens),
                                              call.args.boolean("json"));
        if (!content) co_return std::move(content).take_error();
        co_return ordered_json(std::move(*content));
      }));
  return out;
}

}  // namespace quorvane::ai
