// Meeting summaries and title suggestions: the transcript goes to the model under short evidence
// ids ("s1", "s2", …), the answer comes back as a summary record whose evidence is mapped to segment
// ids and validated before the page sees it. Also the plain AI completion the two share.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "src/ai/records.hpp"

namespace quorvane::shell {
struct Command;
}

namespace quorvane::ai {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr const char* kSchemaMismatch = "Summary không đúng schema: ";
inline constexpr std::uint32_t kSummaryMaxTokens = 1800;
inline constexpr std::uint32_t kTitleMaxTokens = 40;
inline constexpr std::size_t kTitleTailChars = 6000;

// One plain completion: the five values go to the transport unchanged, its answer or error comes back.
Task<Result<std::string>> ai_completion(std::string user, std::string feature, std::string system,
                                        std::uint32_t max_tokens, bool json_answer);

// The short ids of one summary request, both ways.
struct ShortIds {
  std::unordered_map<std::string, std::string> by_segment;  // segment id -> short id
  AliasMap aliases;                                         // short id -> segment id
};
// The segment's short id, handed out on first use ("s" + one more than the ids handed out so far).
const std::string& short_id(const std::string& segment_id, ShortIds& ids);
// "[s3] Người nói 1 (mic): text": short id, speaker when there is one, source word, clean text.
std::string segment_line(const TranscriptSegment& segment, ShortIds& ids);

// Everything one summary request sends and needs to read its answer.
struct SummaryRequest {
  std::string system;  // before the transport's own rule
  std::string user;
  KnownIds known;
  ShortIds ids;
};
// Builds the request for a non-empty list of segments; the previous summary's evidence is numbered
// first and shown to the model in its compact form.
SummaryRequest summary_request(const std::vector<TranscriptSegment>& segments,
                               std::optional<MeetingSummary> previous, const std::optional<std::string>& source);
// The parsed (and Han-repaired) answer read as a summary, evidence mapped back, validated.
Result<MeetingSummary> summary_from_value(const json& value, const SummaryRequest& request);

Task<Result<MeetingSummary>> summarize_segments(std::vector<TranscriptSegment> segments,
                                                std::optional<MeetingSummary> previous,
                                                std::optional<std::string> source);

// The title request's user text, or nothing when the transcript's tail is blank.
std::optional<std::string> title_user_text(std::string_view transcript);
// The answer's first line, without a carriage return before its line feed.
std::string_view first_line(std::string_view content);
Task<Result<std::string>> suggest_title(std::string transcript);

// summarize_segments, suggest_title, ai_completion.
std::vector<shell::Command> commands();

}  // namespace quorvane::ai
