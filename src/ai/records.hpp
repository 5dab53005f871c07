// The records the AI features exchange with the page and the model: transcript segments, the
// meeting summary with its items, the writer's request; how a summary is taken out of a model's
// answer, shown back to the model, and validated against the transcript.
//
// All records are read by the strict reader (base/record.hpp); member order is declaration order,
// which is the order the page receives them in (`record::to_ordered_json`). JSON the core builds for
// the model (`record::to_json`, `compact_json`) keeps its keys sorted.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/result.hpp"

namespace quorvane::ai {

inline constexpr const char* kNoFinalDecision = "No final decision";
inline constexpr const char* kNoJsonObject = "Model không trả về JSON object";
inline constexpr const char* kJsonNotClosed = "JSON từ model bị thiếu dấu đóng";
inline constexpr const char* kJsonInvalid = "JSON summary không hợp lệ: ";
inline constexpr std::size_t kTitleMaxChars = 80;

// One transcript line as the page hands it over; never written back.
struct TranscriptSegment {
  std::string id;
  std::string timestamp;
  double started_at = 0;
  std::string audio_source;
  std::string raw_text;
  std::string clean_text;
  std::optional<std::string> speaker;
};

struct SummaryBullet {
  std::string id;
  std::string text;
  std::vector<std::string> evidence_ids;
};

struct UnresolvedTopic {
  std::string id;
  std::string text;
  std::string topic;
  std::vector<std::string> options;
  std::string status = kNoFinalDecision;
  std::vector<std::string> evidence_ids;
};

struct ActionItem {
  std::string id;
  std::optional<std::string> owner;
  std::string task;
  std::optional<std::string> deadline;
  std::vector<std::string> evidence_ids;
};

struct DeferredItem {
  std::string id;
  std::string text;
  std::optional<std::string> target;
  std::vector<std::string> evidence_ids;
};

struct MeetingSummary {
  std::string title;
  std::string tldr;
  std::vector<SummaryBullet> key_points;
  std::vector<SummaryBullet> decisions;
  std::vector<SummaryBullet> tentative_decisions;
  std::vector<UnresolvedTopic> unresolved_topics;
  std::vector<ActionItem> action_items;
  std::vector<SummaryBullet> open_questions;
  std::vector<DeferredItem> deferred;
};

// Segment ids, compared byte for byte.
using KnownIds = std::set<std::string, std::less<>>;
// Short evidence id shown to the model -> segment id.
using AliasMap = std::map<std::string, std::string, std::less<>>;

// The JSON object in a model's answer: from its first "{" through its last "}", parsed as exactly
// one value. Fails with kNoJsonObject, kJsonNotClosed or kJsonInvalid + the parser's description.
Result<json> parse_json_object(std::string_view answer);

// The pruned form of a summary shown back to the model: members whose value is null, "" or [] are
// removed from every object, after their own values were pruned. Walks with an explicit stack, so a
// value of any depth is handled.
json compact_json(json value);

// Every evidence list of the summary, in the fixed order keyPoints, decisions, tentativeDecisions,
// openQuestions, unresolvedTopics, actionItems, deferred; item order within each.
std::vector<std::vector<std::string>*> evidence_lists(MeetingSummary& summary);
// Replaces each id by its alias-map value; ids without one are dropped; duplicates stay.
void map_evidence(MeetingSummary& summary, const AliasMap& aliases);
// Keeps the ids that are known, in their order.
void keep_evidence(std::vector<std::string>& ids, const KnownIds& known);
// Cleans the title, keeps known evidence (sorted, once each) and drops items the transcript does not
// support; never fails.
MeetingSummary validate_summary_with(MeetingSummary summary, const KnownIds& known);
// Trimmed, quotes/number signs/asterisks/full stops stripped from both ends, white space collapsed,
// at most kTitleMaxChars characters.
std::string clean_title(std::string_view title);

}  // namespace quorvane::ai

namespace quorvane::writer {

// The document writer's request.
struct WriteRequest {
  std::string title;
  std::vector<std::string> lines;
  std::vector<std::string> digest;
  std::string current;
  std::string kind;
  std::string length;
  std::string instruction;
};

}  // namespace quorvane::writer

namespace quorvane::record {

template <>
struct Describe<ai::TranscriptSegment> {
  using T = ai::TranscriptSegment;
  static constexpr std::string_view name = "TranscriptSegment";
  static constexpr auto fields() {
    return std::tuple{required("id", &T::id),
                      required("timestamp", &T::timestamp),
                      required("startedAt", &T::started_at),
                      required("audioSource", &T::audio_source),
                      required("rawText", &T::raw_text),
                      required("cleanText", &T::clean_text),
                      defaulted("speaker", &T::speaker)};
  }
};

template <>
struct Describe<ai::SummaryBullet> {
  using T = ai::SummaryBullet;
  static constexpr std::string_view name = "SummaryBullet";
  static constexpr auto fields() {
    return std::tuple{defaulted("id", &T::id), defaulted("text", &T::text), defaulted("evidenceIds", &T::evidence_ids)};
  }
};

template <>
struct Describe<ai::UnresolvedTopic> {
  using T = ai::UnresolvedTopic;
  static constexpr std::string_view name = "UnresolvedTopic";
  static constexpr auto fields() {
    return std::tuple{defaulted("id", &T::id),         defaulted("text", &T::text),
                      defaulted("topic", &T::topic),   defaulted("options", &T::options),
                      defaulted("status", &T::status), defaulted("evidenceIds", &T::evidence_ids)};
  }
};

template <>
struct Describe<ai::ActionItem> {
  using T = ai::ActionItem;
  static constexpr std::string_view name = "ActionItem";
  static constexpr auto fields() {
    return std::tuple{defaulted("id", &T::id), defaulted("owner", &T::owner), defaulted("task", &T::task),
                      defaulted("deadline", &T::deadline), defaulted("evidenceIds", &T::evidence_ids)};
  }
};

template <>
struct Describe<ai::DeferredItem> {
  using T = ai::DeferredItem;
  static constexpr std::string_view name = "DeferredItem";
  static constexpr auto fields() {
    return std::tuple{defaulted("id", &T::id), defaulted("text", &T::text), defaulted("target", &T::target),
                      defaulted("evidenceIds", &T::evidence_ids)};
  }
};

template <>
struct Describe<ai::MeetingSummary> {
  using T = ai::MeetingSummary;
  static constexpr std::string_view name = "MeetingSummary";
  static constexpr auto fields() {
    return std::tuple{defaulted("title", &T::title),
                      defaulted("tldr", &T::tldr),
                      defaulted("keyPoints", &T::key_points),
                      defaulted("decisions", &T::decisions),
                      defaulted("tentativeDecisions", &T::tentative_decisions),
                      defaulted("unresolvedTopics", &T::unresolved_topics),
                      defaulted("actionItems", &T::action_items),
                      defaulted("openQuestions", &T::open_questions),
                      defaulted("deferred", &T::deferred)};
  }
};

template <>
struct Describe<writer::WriteRequest> {
  using T = writer::WriteRequest;
  static constexpr std::string_view name = "WriteRequest";
  static constexpr auto fields() {
    return std::tuple{required("title", &T::title),   required("lines", &T::lines),
                      defaulted("digest", &T::digest), defaulted("current", &T::current),
                      required("kind", &T::kind),     required("length", &T::length),
                      defaulted("instruction", &T::instruction)};
  }
};

}  // namespace quorvane::record

namespace quorvane::ai {

// A summary the model answered (or the page sent back): the reader's error, which the caller prefixes.
inline Result<MeetingSummary> read_summary(const json& value) { return record::read<MeetingSummary>(value); }
// The page's form: every member, in declaration order.
inline ordered_json summary_to_page(const MeetingSummary& summary) { return record::to_ordered_json(summary); }

}  // namespace quorvane::ai
