// Meeting summaries and titles: what the model is sent (short ids, lines, the compact previous
// summary, the instruction variant) and what the page gets back from each kind of answer.
#include "src/ai/summary.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "shell/router.hpp"
#include "src/ai/han.hpp"
#include "src/ai/prompts.hpp"
#include "tests/support/ai_driver.hpp"

namespace quorvane::ai {
namespace {

using standins::Reply;
using test::run_task;

// Builds a segment with a fixed timestamp and the same text as both raw and clean text. The source
// defaults to "microphone" and the speaker to none, and the line tests depend on both defaults.
TranscriptSegment segment(std::string id, std::string text, std::string source = "microphone",
                          std::optional<std::string> speaker = std::nullopt) {
  TranscriptSegment s;
  s.id = std::move(id);
  s.timestamp = "2026-01-01T00:00:00Z";
  s.audio_source = std::move(source);
  // Copies text before the next line moves it. Swapping the two lines would leave raw_text holding
  // a moved-from string.
  s.raw_text = text;
  s.clean_text = std::move(text);
  s.speaker = std::move(speaker);
  return s;
}

// Parses a JSON literal and reads it as a MeetingSummary, taking the value directly because every
// literal passed here is meant to read.
MeetingSummary summary_json(const char* text) { return record::read<MeetingSummary>(json::parse(text)).value(); }

// The rows show the line format: "[sN]", then a space and the speaker when one is set, then a
// source tag and the text. Only the exact source "microphone" is tagged "(mic)" and only "file" is
// tagged "(file)". Every other source in the table, "Microphone" and "mic" included, becomes
// "(máy)".
TEST(SummaryLines, SegmentLine) {
  struct Row {
    TranscriptSegment segment;
    const char* line;
  };
  const Row rows[] = {
      {segment("a", "Chốt ngày phát hành", "microphone", "Người nói 1"), "[s1] Người nói 1 (mic): Chốt ngày phát hành"},
      {segment("b", "Chốt ngày phát hành"), "[s2] (mic): Chốt ngày phát hành"},
      {segment("c", "x", "system"), "[s3] (máy): x"},
      {segment("d", "x", "video"), "[s4] (máy): x"},
      {segment("e", "x", "Microphone"), "[s5] (máy): x"},
      {segment("f", "x", "file"), "[s6] (file): x"},
      {segment("g", "x", "mic"), "[s7] (máy): x"},
      {segment("h", "x", "microphone", ""), "[s8]  (mic): x"},  // an empty speaker still adds the space
      {segment("i", "", "file"), "[s9] (file): "},
      {segment("a", "again"), "[s1] (mic): again"},  // an id asked for again keeps its number
  };
  // One ShortIds is shared by all rows, so numbers follow first appearance. Ids "a" through "i"
  // take s1 to s9, and the final "a" row finds s1 again instead of taking s10.
  ShortIds ids;
  for (const Row& row : rows) EXPECT_EQ(segment_line(row.segment, ids), row.line);
  // aliases maps a short id back to the segment id and by_segment maps the other way. segment_line
  // fills both.
  EXPECT_EQ(ids.aliases.at("s9"), "i");
  EXPECT_EQ(ids.by_segment.at("h"), "s8");
}

TEST(SummaryRequest, WithoutPreviousOrSource) {
  // With no previous summary and no source, the user text is one header followed by the lines
  // joined by newlines, with no trailing newline. known lists the segment ids in request order.
  const auto request = summary_request({segment("A", "một"), segment("B", "hai", "system")}, std::nullopt, std::nullopt);
  EXPECT_EQ(request.user, "TRANSCRIPT CÓ ID:\n[s1] (mic): một\n[s2] (máy): hai");
  // The instruction variant is the stand-alone merge rule with the source flag off.
  EXPECT_EQ(request.system, prompts::summary_system(prompts::kMergeAlone, false));
  EXPECT_EQ(request.known, (KnownIds{"A", "B"}));
}

TEST(SummaryRequest, PreviousEvidenceIsNumberedFirst) {
  // The first key point cites x and y; the request has y and z.
  auto previous = summary_json(R"({"title":"Cũ","keyPoints":[{"text":"k","evidenceIds":["x","y"]}],
      "unresolvedTopics":[{"topic":"t","evidenceIds":["y"]}]})");
  // Short ids go to the previous summary's evidence before the new lines: x gets s1 and y gets s2.
  // Segment y then reuses s2, so z becomes s3 and known holds x, y and z once each.
  const auto request = summary_request({segment("y", "hai"), segment("z", "ba")}, previous, "  ");
  EXPECT_EQ(request.known, (KnownIds{"x", "y", "z"}));
  // The previous summary is sent compact, with keys in alphabetical order and empty members left
  // out. Its evidence is rewritten to short ids, and the unresolved topic is given the status "No
  // final decision". Unlike the plain request, this form ends with a newline.
  EXPECT_EQ(request.user,
            "BẢN TÓM TẮT HIỆN CÓ:\n"
            R"({"keyPoints":[{"evidenceIds":["s1","s2"],"text":"k"}],"title":"Cũ",)"
            R"("unresolvedTopics":[{"evidenceIds":["s2"],"status":"No final decision","topic":"t"}]})"
            "\n\nTRANSCRIPT MỚI CÓ ID:\n[s2] (mic): hai\n[s3] (mic): ba\n");
  // A source of spaces is no source.
  EXPECT_EQ(request.system, prompts::summary_system(prompts::merge_rule(true, "cuộc họp"), false));
}

// With both a source and a previous summary, the source is trimmed and put first. The merge rule
// names "bản ghi" instead of "cuộc họp", and the source flag turns on.
TEST(SummaryRequest, WithSourceAndPrevious) {
  const auto request = summary_request({segment("A", "một")}, summary_json(R"({"title":"T"})"), "  Video: Lịch sử \n");
  EXPECT_EQ(request.user,
            "NGUỒN: Video: Lịch sử\n\nBẢN TÓM TẮT HIỆN CÓ:\n{\"title\":\"T\"}\n\nTRANSCRIPT MỚI CÓ ID:\n[s1] (mic): một\n");
  EXPECT_EQ(request.system, prompts::summary_system(prompts::merge_rule(true, "bản ghi"), true));
  // A source without a previous summary keeps the stand-alone merge rule but still sets the source
  // flag.
  const auto plain = summary_request({segment("A", "một")}, std::nullopt, "Bài giảng");
  EXPECT_EQ(plain.user, "NGUỒN: Bài giảng\n\nTRANSCRIPT CÓ ID:\n[s1] (mic): một");
  EXPECT_EQ(plain.system, prompts::summary_system(prompts::kMergeAlone, true));
}

// Two segments with one id share one short id, and both lines are kept rather than merged.
TEST(SummaryRequest, SameSegmentIdTwice) {
  const auto request = summary_request({segment("A", "một"), segment("A", "hai")}, std::nullopt, std::nullopt);
  EXPECT_EQ(request.user, "TRANSCRIPT CÓ ID:\n[s1] (mic): một\n[s1] (mic): hai");
}

// s1, s2 and s3 stand for seg-1, seg-2 and seg-3, and s9 was never issued, so evidence citing it
// is unknown.
TEST(SummaryAnswer, EvidenceIsMappedBackAndValidated) {
  const auto request = summary_request({segment("seg-1", "a"), segment("seg-2", "b"), segment("seg-3", "c")},
                                       std::nullopt, std::nullopt);
  // The title loses its outer spaces, quotes, bold markers and final period, and its run of spaces
  // collapses to one.
  const json answer = json::parse(R"({
    "title": " \"**Kế hoạch   quý 4.**\" ",
    "keyPoints": [{"id":"k1","text":"giữ","evidenceIds":["s9"]}, {"id":"k2","text":"   ","evidenceIds":["s1"]}],
    "decisions": [{"id":"d1","text":"bỏ","evidenceIds":["s9"]},
                  {"id":"d2","text":"giữ","evidenceIds":["S1"," s2","[s3]","s3","s2","s3"]}],
    "actionItems": [{"id":"a1","owner":null,"task":"làm","deadline":"","evidenceIds":["s1"]}]
  })");
  auto summary = summary_from_value(answer, request);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->title, "Kế hoạch quý 4");
  // Among key points, k2 is dropped for its blank text. k1 stays even though its only evidence,
  // s9, is unknown; its evidence list is just emptied.
  ASSERT_EQ(summary->key_points.size(), 1u);
  EXPECT_TRUE(summary->key_points[0].evidence_ids.empty());
  // Decisions are stricter: d1 has no known evidence and is dropped. d2 keeps seg-2 then seg-3 in
  // first-seen order. " s2" is accepted after trimming, "S1" does not count as s1, and the
  // repeated s2 and s3 collapse into one entry each.
  ASSERT_EQ(summary->decisions.size(), 1u);
  EXPECT_EQ(summary->decisions[0].evidence_ids, (std::vector<std::string>{"seg-2", "seg-3"}));
  ASSERT_EQ(summary->action_items.size(), 1u);
  // A null owner stays unset, and an empty deadline stays an empty string.
  EXPECT_FALSE(summary->action_items[0].owner);
  EXPECT_EQ(summary->action_items[0].deadline, "");
}

// Each answer has a null title or status, a string where an object or list belongs, or a number as
// evidence. Each must fail with an error starting with kSchemaMismatch rather than be patched.
TEST(SummaryAnswer, SchemaFailures) {
  const auto request = summary_request({segment("A", "a")}, std::nullopt, std::nullopt);
  for (const char* answer : {R"({"title":null})", R"({"keyPoints":["a"]})", R"({"keyPoints":"a"})",
                             R"({"decisions":[{"evidenceIds":[1]}]})", R"({"unresolvedTopics":[{"status":null}]})"}) {
    auto summary = summary_from_value(json::parse(answer), request);
    ASSERT_FALSE(summary.ok()) << answer;
    EXPECT_TRUE(summary.error().starts_with(kSchemaMismatch)) << summary.error();
  }
}

TEST(Title, UserTextAndFirstLine) {
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "ệ";  // two diacritics, one code point
  long_text += std::string(7500, 'x');
  // The text is 2500 "ệ" then 7500 "x", 10000 code points in all. Only the last 6000 are kept, so
  // every "ệ" goes and 6000 "x" remain.
  const auto user = title_user_text(long_text);
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, "TRANSCRIPT:\n" + std::string(6000, 'x'));
  std::string vietnamese;
  // 6000 "ệ" take 18000 bytes but sit exactly at the limit, so they are sent whole. The cut counts
  // code points, not bytes.
  for (int i = 0; i < 6000; ++i) vietnamese += "ệ";
  EXPECT_EQ(title_user_text(vietnamese), "TRANSCRIPT:\n" + vietnamese);
  // A text with content is sent untrimmed. Only an empty or all-whitespace text yields no request
  // text.
  EXPECT_EQ(title_user_text("  \n Họp  "), "TRANSCRIPT:\n  \n Họp  ");
  EXPECT_FALSE(title_user_text(" \n\t \n"));
  EXPECT_FALSE(title_user_text(""));

  // first_line ends at the first line feed and drops one carriage return just before it. A text
  // that starts with a line feed gives an empty line.
  EXPECT_EQ(first_line("Một\r\nHai"), "Một");
  EXPECT_EQ(first_line("\nHai"), "");
  EXPECT_EQ(first_line("Một"), "Một");
  EXPECT_EQ(first_line(""), "");
  EXPECT_EQ(first_line("Một\r"), "Một\r");  // only a return right before a line feed goes
}

// Router::decode checks the payload against each command's declared arguments. These cases show
// which inputs a command refuses before any of its code runs.
TEST(SummaryCommands, ArgumentsAreCheckedBeforeTheCommandRuns) {
  const auto table = commands();
  const auto find = [&](std::string_view name) -> const shell::Command& {
    for (const auto& command : table)
      if (command.name == name) return command;
    // A missing command throws, so a renamed command fails the test instead of returning a
    // dangling reference.
    throw std::runtime_error("no command " + std::string(name));
  };
  const auto decode = [&](std::string_view name, json payload) {
    shell::Call call;
    call.command = std::string(name);
    call.payload = std::move(payload);
    return shell::Router::decode(find(name), call);
  };
  // startedAt is given as the integer 12 and is read back as 12.0.
  const json good = json::parse(R"({"id":"a","timestamp":"t","startedAt":12,"audioSource":"system","rawText":"r","cleanText":"c"})");
  json bad = good;
  bad.erase("cleanText");
  // One bad segment in the list refuses the whole call. The error names the argument, the command
  // and the missing field.
  auto refused = decode("summarize_segments", json{{"segments", {good, bad}}, {"previousSummary", nullptr}, {"source", nullptr}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid args `segments` for command `summarize_segments`: missing field `cleanText`");
  auto with_all = decode("summarize_segments", json{{"segments", {good}}, {"previousSummary", {{"title", "T"}}}, {"source", "s"}});
  ASSERT_TRUE(with_all.ok()) << with_all.error();
  EXPECT_EQ(with_all->read_list<TranscriptSegment>("segments")[0].started_at, 12.0);
  EXPECT_EQ(with_all->read_opt<MeetingSummary>("previousSummary")->title, "T");
  // previousSummary and source may be left out entirely. A previousSummary whose title is null is
  // refused, and the error names that argument.
  EXPECT_TRUE(decode("summarize_segments", json{{"segments", json::array()}}).ok());
  auto null_title = decode("summarize_segments", json{{"segments", json::array()}, {"previousSummary", {{"title", nullptr}}}});
  ASSERT_FALSE(null_title.ok());
  EXPECT_NE(null_title.error().find("previousSummary"), std::string::npos);

  // suggest_title needs its transcript key but accepts an empty string, and ai_completion refuses
  // a negative maxTokens.
  EXPECT_FALSE(decode("suggest_title", json::object()).ok());
  EXPECT_TRUE(decode("suggest_title", json{{"transcript", ""}}).ok());
  EXPECT_TRUE(decode("ai_completion", json{{"user", "u"}, {"feature", "f"}, {"system", "s"}, {"maxTokens", 10}, {"json", false}}).ok());
  EXPECT_FALSE(decode("ai_completion", json{{"user", "u"}, {"feature", "f"}, {"system", "s"}, {"maxTokens", -1}, {"json", false}}).ok());
}

// ---- against the backend stand-in -----------------------------------------------------------------

class SummaryDriver : public test::AiDriverTest {};

// With no segments nothing is sent. The result is an empty summary, or the previous summary
// exactly as given.
TEST_F(SummaryDriver, NoSegmentsNoRequest) {
  auto empty = run_task(summarize_segments({}, std::nullopt, std::nullopt));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(record::to_json(*empty), record::to_json(MeetingSummary{}));
  // The previous summary comes back exactly as sent, unvalidated.
  const auto previous = summary_json(R"({"title":"\"Cũ.\"","decisions":[{"text":"x"}]})");
  auto same = run_task(summarize_segments({}, previous, "nguồn"));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(record::to_json(*same), record::to_json(previous));
  EXPECT_TRUE(backend_.ai_bodies().empty());
}

TEST_F(SummaryDriver, RequestAndValidatedAnswer) {
  // The JSON is wrapped in prose and a json fence, and the reader still finds it.
  backend_.queue_ai("summary", answer("Đây là kết quả:\n```json\n" R"({"title":"Chốt lịch","tldr":"Ngắn",
    "decisions":[{"id":"d1","text":"Phát hành thứ Sáu","evidenceIds":["s2","s9"]},
                 {"id":"d2","text":"Bịa","evidenceIds":["s9"]}]})" "\n```\nHết."));
  // d1 cites s2 and the unknown s9, so it keeps only B. d2 cites only s9 and is dropped, as the
  // dumped result shows.
  auto summary = run_task(summarize_segments({segment("A", "một"), segment("B", "hai")}, std::nullopt, std::nullopt));
  ASSERT_TRUE(summary.ok()) << summary.error();
  const auto bodies = backend_.ai_bodies("summary");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["user"], "TRANSCRIPT CÓ ID:\n[s1] (mic): một\n[s2] (mic): hai");
  EXPECT_EQ(bodies[0]["system"], account::ai_system(prompts::summary_system(prompts::kMergeAlone, false)));
  // A summary request asks for at most 1800 tokens in JSON mode. Its system text is the summary
  // prompt passed through account::ai_system.
  EXPECT_EQ(bodies[0]["max_tokens"], 1800);
  EXPECT_EQ(bodies[0]["json"], true);
  // What the page gets: every member, declaration order, compact.
  EXPECT_EQ(record::to_ordered_json(*summary).dump(),
            R"({"title":"Chốt lịch","tldr":"Ngắn","keyPoints":[],"decisions":[{"id":"d1","text":"Phát hành thứ Sáu",)"
            R"("evidenceIds":["B"]}],"tentativeDecisions":[],"unresolvedTopics":[],"actionItems":[],)"
            R"("openQuestions":[],"deferred":[]})");
  // The answer holds no Han characters, so no repair request is made.
  EXPECT_TRUE(backend_.ai_bodies(han::kFeature).empty());
}

TEST_F(SummaryDriver, HanInATextAndAnIdOneRepairCarryingOnlyTheText) {
  // Both the title and a key point id hold Han. Only the title text is sent for repair, and the id
  // is left as it is.
  backend_.queue_ai("summary", answer(R"({"title":"Kế hoạch 会议","keyPoints":[{"id":"中1","text":"Được","evidenceIds":["s1"]}]})"));
  backend_.queue_ai(han::kFeature, answer(R"({"sentences":["Kế hoạch cuộc họp"]})"));
  auto summary = run_task(summarize_segments({segment("A", "một")}, std::nullopt, std::nullopt));
  ASSERT_TRUE(summary.ok()) << summary.error();
  const auto repairs = backend_.ai_bodies(han::kFeature);
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0]["user"], R"({"sentences":["Kế hoạch 会议"]})");
  EXPECT_EQ(summary->title, "Kế hoạch cuộc họp");
  EXPECT_EQ(summary->key_points[0].id, "中1");
}

TEST_F(SummaryDriver, FailedRepairLeavesTheTexts) {
  // The repair answer has two sentences for one text, so it cannot be matched and the title keeps
  // its Han.
  backend_.queue_ai("summary", answer(R"({"title":"Kế hoạch 会议"})"));
  backend_.queue_ai(han::kFeature, answer(R"({"sentences":["a","b"]})"));
  auto summary = run_task(summarize_segments({segment("A", "một")}, std::nullopt, std::nullopt));
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->title, "Kế hoạch 会议");
}

TEST_F(SummaryDriver, BadAnswersEndInTheirTexts) {
  // deep nests 200000 arrays inside keyPoints, where a list of objects is expected. deep_unknown
  // nests just as deep inside a member the summary does not have, with Han at the bottom.
  std::string deep = R"({"keyPoints":)";
  deep.append(200'000, '[');
  deep.append(200'000, ']');
  deep += '}';
  std::string deep_unknown = R"({"title":"Sâu","extra":)";
  deep_unknown.append(200'000, '[');
  deep_unknown += R"("中")";
  deep_unknown.append(200'000, ']');
  deep_unknown += '}';
  struct Row {
    std::string content;
    std::string error;  // a prefix; empty: the summary is read
  };
  // A reply with no brace has no object, and a lone "{" or a "}" before the "{" never closes. Two
  // objects in one reply do not parse as one value. An array around one object still reads.
  const Row rows[] = {
      {"abc", kNoJsonObject},
      {"{", kJsonNotClosed},
      {"} trước {", kJsonNotClosed},
      {R"({"title":"a"} và {"title":"b"})", kJsonInvalid},
      {R"({"title":null})", kSchemaMismatch},
      {R"({"keyPoints":[1,2]})", kSchemaMismatch},
      {R"([{"title":"trong mảng"}])", ""},  // read from its first "{" to its last "}"
      {R"({"keyPoints":{"text":"x"}})", kSchemaMismatch},
      {deep, kSchemaMismatch},
      {deep_unknown, ""},
  };
  for (const Row& row : rows) {
    backend_.queue_ai("summary", answer(row.content));
    // deep_unknown gets a repair answer queued beside its summary answer, since its content holds
    // Han.
    if (row.content == deep_unknown) backend_.queue_ai(han::kFeature, answer(R"({"sentences":["Trung"]})"));
    auto summary = run_task(summarize_segments({segment("A", "một")}, std::nullopt, std::nullopt));
    if (row.error.empty()) {
      ASSERT_TRUE(summary.ok()) << summary.error();
      EXPECT_FALSE(summary->title.empty());
    } else {
      ASSERT_FALSE(summary.ok()) << row.content.substr(0, 40);
      EXPECT_TRUE(summary.error().starts_with(row.error)) << summary.error().substr(0, 200);
      // Errors stay under 400 characters even for the 400000-byte replies, so the content is not
      // echoed in full.
      EXPECT_LT(summary.error().size(), 400u);
    }
  }
}

// The recorded answers of the stand-in, each taken the whole way.
TEST_F(SummaryDriver, RecordedAnswers) {
  struct Row {
    const char* fixture;
    std::string error;                      // a prefix; empty: a summary comes back
    std::function<void(const MeetingSummary&)> check = {};
  };
  const Row rows[] = {
      {"summary_plain", "", [](const MeetingSummary& s) {
         EXPECT_EQ(s.title, "Kế hoạch quý 4");
         ASSERT_EQ(s.decisions.size(), 1u);
         EXPECT_EQ(s.decisions[0].evidence_ids, (std::vector<std::string>{"A", "B"}));
         ASSERT_EQ(s.unresolved_topics.size(), 1u);
         EXPECT_EQ(s.unresolved_topics[0].status, "No final decision");
         EXPECT_EQ(s.unresolved_topics[0].text, "Tuyển thêm người");
       }},
      {"summary_fenced", "", [](const MeetingSummary& s) { EXPECT_EQ(s.title, "Kế hoạch quý 4"); }},
      {"summary_prose", "", [](const MeetingSummary& s) { EXPECT_EQ(s.decisions.size(), 1u); }},
      {"summary_unknown_ids", "", [](const MeetingSummary& s) {
         ASSERT_EQ(s.decisions.size(), 1u);
         EXPECT_EQ(s.decisions[0].id, "d2");
         EXPECT_EQ(s.decisions[0].evidence_ids, (std::vector<std::string>{"B"}));
         ASSERT_EQ(s.key_points.size(), 1u);
         EXPECT_TRUE(s.key_points[0].evidence_ids.empty());
       }},
      {"summary_missing_evidence", "", [](const MeetingSummary& s) {
         EXPECT_EQ(s.key_points.size(), 1u);
         EXPECT_TRUE(s.decisions.empty());
         EXPECT_TRUE(s.action_items.empty());
         EXPECT_TRUE(s.deferred.empty());
       }},
      {"summary_no_object", kNoJsonObject},
      {"summary_unclosed", kJsonNotClosed},
      {"summary_two_objects", kJsonInvalid},
      {"summary_malformed", kJsonInvalid},
      {"summary_null_title", kSchemaMismatch},
      {"summary_number_evidence", kSchemaMismatch},
      {"summary_string_key_points", kSchemaMismatch},
      {"summary_empty_content", account::kNoContent},
      {"status_402", account::kOutOfMinutes},
      {"status_429", account::kAiTooManyRequests},
  };
  // The same three segments serve every row.
  const std::vector<TranscriptSegment> segments = {segment("A", "một"), segment("B", "hai"), segment("C", "ba")};
  for (const Row& row : rows) {
    backend_.queue_ai_fixtures("summary", {row.fixture});
    auto summary = run_task(summarize_segments(segments, std::nullopt, std::nullopt));
    if (row.error.empty()) {
      ASSERT_TRUE(summary.ok()) << row.fixture << ": " << summary.error();
      row.check(*summary);
    } else {
      ASSERT_FALSE(summary.ok()) << row.fixture;
      EXPECT_TRUE(summary.error().starts_with(row.error)) << row.fixture << ": " << summary.error();
    }
  }
  // None of the rows above sent a repair request.
  EXPECT_TRUE(backend_.ai_bodies(han::kFeature).empty());

  // Han in texts and ids: one repair request carrying the texts only, in key order.
  backend_.queue_ai_fixtures("summary", {"summary_han"});
  // The three sentences go out in alphabetical key order: the key point text, then the title, then
  // the tldr. The answers are written back by position.
  backend_.queue_ai(han::kFeature, answer(R"({"sentences":["Ngân sách tăng 10%.","Kế hoạch ngân sách quý 4","Nhóm chốt ngân sách."]})"));
  auto repaired = run_task(summarize_segments(segments, std::nullopt, std::nullopt));
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  const auto repairs = backend_.ai_bodies(han::kFeature);
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0]["user"], R"({"sentences":["Ngân sách 增加 10%.","Kế hoạch 预算 quý 4","Nhóm chốt 预算."]})");
  EXPECT_EQ(repaired->title, "Kế hoạch ngân sách quý 4");
  EXPECT_EQ(repaired->tldr, "Nhóm chốt ngân sách.");
  ASSERT_EQ(repaired->key_points.size(), 1u);
  // The key point id keeps its Han, because ids are not sent for repair.
  EXPECT_EQ(repaired->key_points[0].id, "要点1");
  EXPECT_EQ(repaired->key_points[0].text, "Ngân sách tăng 10%.");

  // A repair answer of the wrong count leaves every text.
  backend_.queue_ai_fixtures("summary", {"summary_han"});
  // han_repair_two answers with the wrong number of sentences, so every text keeps its Han.
  backend_.queue_ai_fixtures(han::kFeature, {"han_repair_two"});
  auto kept = run_task(summarize_segments(segments, std::nullopt, std::nullopt));
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->title, "Kế hoạch 预算 quý 4");

  // Titles.
  backend_.queue_ai_fixtures("title", {"title_plain", "title_han"});
  backend_.queue_ai_fixtures(han::kFeature, {"han_repair_one"});
  EXPECT_EQ(*run_task(suggest_title("Họp")), "Kế hoạch quý 4");
  EXPECT_EQ(*run_task(suggest_title("Họp")), "Ngân sách tăng 10%");
}

// For each status, a direct ai_complete call gives the reference error, and both the summary and
// the title command must return that same text. Each call consumes one queued reply, so a reply is
// queued before each call.
TEST_F(SummaryDriver, TransportErrorsPassUnchanged) {
  for (unsigned status : {401u, 402u, 429u, 503u}) {
    backend_.queue_ai("summary", Reply::json_body(status, json{{"error", "x"}}));
    auto direct = run_task(account::ai_complete("s", "u", 10, true, "summary"));
    backend_.queue_ai("summary", Reply::json_body(status, json{{"error", "x"}}));
    auto summary = run_task(summarize_segments({segment("A", "một")}, std::nullopt, std::nullopt));
    ASSERT_FALSE(direct.ok());
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(summary.error(), direct.error()) << status;
    backend_.queue_ai("title", Reply::json_body(status, json{{"error", "x"}}));
    auto title = run_task(suggest_title("Họp"));
    ASSERT_FALSE(title.ok());
    EXPECT_EQ(title.error(), direct.error()) << status;
  }
}

TEST_F(SummaryDriver, TitleRequestAndCleaning) {
  struct Row {
    const char* answer;
    const char* title;
  };
  const Row rows[] = {
      {"\"**Chốt kiến trúc thanh toán.**\"\nDòng hai", "Chốt kiến trúc thanh toán"},
      {"Tên\r\nDòng hai", "Tên"},
      {"\"...\"", ""},
      {"  # Lộ   trình   sản phẩm #  ", "Lộ trình sản phẩm"},
  };
  for (const Row& row : rows) {
    backend_.queue_ai("title", answer(row.answer));
    auto title = run_task(suggest_title("Chúng ta chốt kiến trúc."));
    ASSERT_TRUE(title.ok()) << title.error();
    EXPECT_EQ(*title, row.title) << row.answer;
  }
  const auto bodies = backend_.ai_bodies("title");
  // There is one request per row, each with the transcript as user text, at most 40 tokens and
  // JSON mode off.
  ASSERT_EQ(bodies.size(), std::size(rows));
  EXPECT_EQ(bodies[0]["user"], "TRANSCRIPT:\nChúng ta chốt kiến trúc.");
  EXPECT_EQ(bodies[0]["system"], account::ai_system(prompts::kTitleSystem));
  EXPECT_EQ(bodies[0]["max_tokens"], 40);
  EXPECT_EQ(bodies[0]["json"], false);

  // Blank transcript: no request.
  auto blank = run_task(suggest_title(" \n \t"));
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(*blank, "");
  // The request count is unchanged, so the blank transcript made no request.
  EXPECT_EQ(backend_.ai_bodies().size(), std::size(rows));

  // Over 80 characters is cut; Han in the line is repaired by one request.
  backend_.queue_ai("title", answer(std::string(100, 'a')));
  EXPECT_EQ(*run_task(suggest_title("x")), std::string(80, 'a'));
  // Only the first line is kept before repair, so the Han on the second line is never sent.
  backend_.queue_ai("title", answer("Kế hoạch 会议\nbỏ qua 中"));
  backend_.queue_ai(han::kFeature, answer(R"({"sentences":["Kế hoạch cuộc họp"]})"));
  EXPECT_EQ(*run_task(suggest_title("x")), "Kế hoạch cuộc họp");
  ASSERT_EQ(backend_.ai_bodies(han::kFeature).size(), 1u);
  EXPECT_EQ(backend_.ai_bodies(han::kFeature)[0]["user"], R"({"sentences":["Kế hoạch 会议"]})");
}

}  // namespace
}  // namespace quorvane::ai
