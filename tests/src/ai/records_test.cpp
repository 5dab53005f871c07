/*
 * Tests how transcript segments, meeting summaries and writer requests are read from JSON, in
 * object form with named keys and in positional array form, and pins the exact error texts for
 * refused input. Model answers go through parse_json_object, which takes the object out of free
 * text, and then through read_summary. Evidence ids are remapped with map_evidence and checked
 * with validate_summary_with against known segment ids, which also drops unsupported items and
 * cleans the title with clean_title. summary_to_page writes every field in declaration order,
 * while record::to_json followed by compact_json gives a pruned form with sorted keys. The last
 * tests check that the router refuses bad arguments before a command's handler runs.
 */
#include "src/ai/records.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "shell/router.hpp"

namespace quorvane::ai {
namespace {

// Full segment in object form. endedAt and speakerProvisional match no field of the seven-element
// positional form, so reading must skip them rather than fail.
json segment_json() {
  return json::parse(R"({"id":"seg-1","timestamp":"2026-12-17T09:00:00Z","startedAt":1700000000.5,
    "audioSource":"microphone","rawText":"ừ chốt","cleanText":"Chốt ngân sách.","speaker":"Người nói 2",
    "endedAt":1700000003,"speakerProvisional":true})");
}

TEST(TranscriptSegment, ReadsTheUisLinesIgnoringExtraKeys) {
  auto s = record::read<TranscriptSegment>(segment_json());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->id, "seg-1");
  // 1700000000.5 is exactly representable as a double, so exact equality holds.
  EXPECT_EQ(s->started_at, 1700000000.5);
  EXPECT_EQ(s->audio_source, "microphone");
  EXPECT_EQ(s->raw_text, "ừ chốt");
  EXPECT_EQ(s->clean_text, "Chốt ngân sách.");
  EXPECT_EQ(s->speaker, "Người nói 2");
}

// The error string of a refused case pins which problem is reported first. With timestamp and
// rawText both missing, timestamp comes first in declaration order. With cleanText 5 and
// audioSource null, the null is reported, since "audioSource" sorts before "cleanText".
TEST(TranscriptSegment, EdgeCases) {
  struct Case {
    const char* what;
    json patch;  // merged into the full segment; a null member removes the key
    std::vector<std::string> remove;
    std::string error;  // empty: accepted
  } cases[] = {
      {"null speaker reads as none", {{"speaker", nullptr}}, {}, ""},
      {"empty speaker is present", {{"speaker", ""}}, {}, ""},
      {"integer start", {{"startedAt", 12}}, {}, ""},
      {"string start", {{"startedAt", "12"}}, {}, "invalid type: string, expected f64"},
      {"two keys missing: declaration order", {}, {"timestamp", "rawText"}, "missing field `timestamp`"},
      {"two wrong kinds: byte order of keys", {{"cleanText", 5}, {"audioSource", nullptr}}, {},
       "invalid type: null, expected a string"},
      {"empty clean text", {{"cleanText", ""}}, {}, ""},
      {"missing clean text", {}, {"cleanText"}, "missing field `cleanText`"},
  };
  for (const auto& c : cases) {
    json v = segment_json();
    // Patch members overwrite or add keys one by one, then the keys in the remove list are erased.
    for (auto& [k, value] : c.patch.items()) v[k] = value;
    for (const auto& k : c.remove) v.erase(k);
    auto s = record::read<TranscriptSegment>(v);
    if (c.error.empty()) {
      // ASSERT stops at the first case that fails, so later cases go unchecked in that run.
      ASSERT_TRUE(s.ok()) << c.what << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.what;
      EXPECT_EQ(s.error(), c.error) << c.what;
    }
  }
  // A null speaker reads as an empty optional, while "" stays present as an empty string. An
  // integer startedAt of 12 widens to 12.0.
  auto none = record::read<TranscriptSegment>(json{{"id", "a"}, {"timestamp", "t"}, {"startedAt", 1},
                                                   {"audioSource", "system"}, {"rawText", "r"}, {"cleanText", "c"},
                                                   {"speaker", nullptr}});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->speaker.has_value());
  auto integer = record::read<TranscriptSegment>(json::parse(
      R"({"id":"a","timestamp":"t","startedAt":12,"audioSource":"s","rawText":"r","cleanText":"c","speaker":""})"));
  ASSERT_TRUE(integer.ok());
  EXPECT_EQ(integer->started_at, 12.0);
  EXPECT_EQ(integer->speaker, "");
}

// Array elements map to fields in declaration order: id, timestamp, startedAt, audioSource,
// rawText, cleanText, speaker. Six elements are accepted with speaker absent. Five are refused,
// and eight are refused as too many.
TEST(TranscriptSegment, PositionalForm) {
  auto six = record::read<TranscriptSegment>(json::parse(R"(["s1","00:12",12,"video","raw","clean"])"));
  ASSERT_TRUE(six.ok()) << six.error();
  EXPECT_EQ(six->clean_text, "clean");
  EXPECT_FALSE(six->speaker.has_value());
  auto seven = record::read<TranscriptSegment>(json::parse(R"(["s1","00:12",12,"video","raw","clean","Lan"])"));
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(seven->speaker, "Lan");
  auto five = record::read<TranscriptSegment>(json::parse(R"(["s1","00:12",12,"video","raw"])"));
  ASSERT_FALSE(five.ok());
  // The message names all 7 fields even though 6 elements are accepted.
  EXPECT_EQ(five.error(), "invalid length 5, expected struct TranscriptSegment with 7 elements");
  auto eight = record::read<TranscriptSegment>(json::parse(R"(["s1","t",1,"v","r","c",null,"x"])"));
  ASSERT_FALSE(eight.ok());
  EXPECT_EQ(eight.error(), "invalid length 8, expected fewer elements in array");
}

// An empty object reads as a summary with every field defaulted. summary_to_page still writes all
// nine keys, with "" for title and tldr and [] for each list.
TEST(MeetingSummary, DefaultsAndRefusals) {
  auto empty = read_summary(json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(summary_to_page(*empty).dump(),
            R"({"title":"","tldr":"","keyPoints":[],"decisions":[],"tentativeDecisions":[],"unresolvedTopics":[],)"
            R"("actionItems":[],"openQuestions":[],"deferred":[]})");

  struct Case {
    const char* input;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"title":"Họp"})", nullptr},
      {R"({"title":null})", "invalid type: null, expected a string"},
      {R"({"keyPoints":"một"})", "invalid type: string, expected a sequence"},
      {R"({"keyPoints":["Một","Hai"]})", "invalid type: string, expected struct SummaryBullet"},
      {R"({"keyPoints":[{"text":"a","evidenceIds":[1]}]})", "invalid type: integer, expected a string"},
      {R"({"decisions":[{"text":"a","evidenceIds":null}]})", "invalid type: null, expected a sequence"},
      {R"({"unresolvedTopics":[{"topic":"t","status":null}]})", "invalid type: null, expected a string"},
      {R"({"actionItems":[{"task":"t","owner":null,"deadline":"mai"}]})", nullptr},
      {R"({"actionItems":[{"task":"t","owner":5}]})", "invalid type: integer, expected a string"},
      {R"({"deferred":[["f1","text","target",[],"extra"]]})", "invalid length 5, expected fewer elements in array"},
      {R"("tóm tắt")", "invalid type: string, expected struct MeetingSummary"},
      {R"(["T","tl",[["k1","ý"]]])", nullptr},  // short positional forms take defaults
  };
  // A present null title is refused even though an absent title defaults, while owner null is
  // accepted as absent and owner 5 is refused. A short positional summary takes defaults for its
  // missing tail.
  for (const auto& c : cases) {
    auto s = read_summary(json::parse(c.input));
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << c.input << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.input;
      EXPECT_EQ(s.error(), c.error) << c.input;
    }
  }

  // An absent status defaults to "No final decision". An owner of "" stays present, but null
  // leaves the optional empty. An absent evidenceIds becomes an empty list.
  auto items = read_summary(json::parse(R"({"unresolvedTopics":[{"topic":"t"}],
    "actionItems":[{"task":"a","owner":""},{"task":"b","owner":null}],"keyPoints":[{"text":"x"}]})"));
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(items->unresolved_topics[0].status, "No final decision");
  EXPECT_EQ(items->action_items[0].owner, "");
  EXPECT_FALSE(items->action_items[1].owner.has_value());
  EXPECT_TRUE(items->key_points[0].evidence_ids.empty());
}

// The page form writes every field of each item, with absent optionals as null and defaults filled
// in, for example the deferred item's "id":"". The model form drops empty strings, empty lists and
// nulls, so the action item loses owner and deadline, and its keys come out sorted.
TEST(MeetingSummary, PageFormKeepsDeclarationOrderAndTheModelFormIsSorted) {
  auto s = read_summary(json::parse(R"({"actionItems":[{"id":"a1","task":"Gửi","evidenceIds":["s1"]}],
    "unresolvedTopics":[{"id":"u","topic":"T","options":["x"]}],"deferred":[{"text":"d"}],"title":"Họp"})"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(summary_to_page(*s).dump(),
            R"({"title":"Họp","tldr":"","keyPoints":[],"decisions":[],"tentativeDecisions":[],)"
            R"("unresolvedTopics":[{"id":"u","text":"","topic":"T","options":["x"],"status":"No final decision","evidenceIds":[]}],)"
            R"("actionItems":[{"id":"a1","owner":null,"task":"Gửi","deadline":null,"evidenceIds":["s1"]}],)"
            R"("openQuestions":[],"deferred":[{"id":"","text":"d","target":null,"evidenceIds":[]}]})");
  EXPECT_EQ(compact_json(record::to_json(*s)).dump(),
            R"({"actionItems":[{"evidenceIds":["s1"],"id":"a1","task":"Gửi"}],"deferred":[{"text":"d"}],)"
            R"("title":"Họp","unresolvedTopics":[{"id":"u","options":["x"],"status":"No final decision","topic":"T"}]})");
}

// The object is found inside prose and code fences. Text with no '{' gives one error. An opening
// brace with no closing one after it gives another: "} trước {" counts as unclosed, because its
// only '}' comes before the '{'.
TEST(ParseJsonObject, FindsTheObjectOrSaysWhy) {
  struct Case {
    std::string answer;
    std::string error;  // empty: parses
  } cases[] = {
      {"Đây là kết quả:\n```json\n{\"title\": \"Họp\"}\n```\nXong.", ""},
      {"  {\"a\": [1, {\"b\": 2}]}  ", ""},
      {"abc", "Model không trả về JSON object"},
      {"", "Model không trả về JSON object"},
      {"{", "JSON từ model bị thiếu dấu đóng"},
      {"} trước {", "JSON từ model bị thiếu dấu đóng"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_object(c.answer);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.answer << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.answer;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto fenced = parse_json_object("```json\n{\"title\": \"Họp\"}\n```");
  ASSERT_TRUE(fenced.ok());
  auto summary = read_summary(*fenced);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->title, "Họp");
  EXPECT_TRUE(summary->key_points.empty());

  // Two objects in one answer, or a key without a value, reach the JSON parser and fail with its
  // message after the prefix. The first case shows that the text is not cut at the end of the
  // first object.
  for (const char* bad : {"{\"title\": \"Một\"} và {\"title\": \"Hai\"}", "{\"title\": \"Họp\", \"tldr\": }"}) {
    auto r = parse_json_object(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("JSON summary không hợp lệ: ")) << r.error();
    // The parser's line and column are kept in the message so the faulty spot can be found.
    EXPECT_NE(r.error().find("line 1, column"), std::string::npos) << r.error();  // where the fault is
  }
}

TEST(ParseJsonObject, CopesWithAnswersNestedFarTooDeep) {
  // The object holds keyPoints nested 200000 arrays deep, and the answer ends right after the
  // closing brace.
  constexpr std::size_t kDepth = 200'000;
  std::string answer = "Kết quả: {\"keyPoints\": " + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  auto parsed = parse_json_object(answer);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // keyPoints is itself read, but its first element is an array, so the refusal comes at the
  // second level of nesting.
  auto summary = read_summary(*parsed);
  ASSERT_FALSE(summary.ok());
  // The element is an array, read by position: its first value should have been the id.
  EXPECT_EQ(summary.error(), "invalid type: sequence, expected a string");
  json pruned = compact_json(std::move(*parsed));  // walks the whole depth without recursing
  EXPECT_TRUE(pruned.is_object());
}

// Object members whose value is "", [] or null are removed after their own content is pruned.
// Empty objects stay ({"x":""} becomes {}), and array elements are pruned but never removed, so
// [""] and [null,""] survive. Scalars, " ", false and 0 are kept.
TEST(CompactJson, DropsEmptyMembersAfterPruningTheirValues) {
  json v = json::parse(R"({"a":"","b":[],"c":null,"d":{"x":""},"e":[""],"f":" ","g":false,"h":0,
    "i":[{"y":null,"z":[]}],"j":{"k":{"l":[]}}})");
  EXPECT_EQ(compact_json(v).dump(), R"({"d":{},"e":[""],"f":" ","g":false,"h":0,"i":[{}],"j":{"k":{}}})");
  EXPECT_EQ(compact_json(json("x")), json("x"));
  EXPECT_EQ(compact_json(json::array({nullptr, ""})).dump(), R"([null,""])");
}

// One item per validation rule: a decorated title, a padded tldr, texts that are blank through
// spaces or a no-break space, duplicate and unordered ids, the unknown id "zzz", and items with no
// evidence.
MeetingSummary evidence_sample() {
  auto s = read_summary(json::parse(R"({
    "title":"  \"**Kế hoạch   quý 4.**\"  ",
    "tldr":"  giữ nguyên  ",
    "keyPoints":[{"id":"k1","text":"Không bằng chứng"},{"id":"k2","text":"   "},{"id":"k3","text":"b a b","evidenceIds":["b","a","b"]}],
    "decisions":[{"id":"d1","text":"Chốt","evidenceIds":["zzz"]},{"id":"d2","text":"Chốt 2","evidenceIds":["a"]},{"id":"d3","text":" ","evidenceIds":["a"]}],
    "tentativeDecisions":[{"id":"t1","text":"Nghiêng về A","evidenceIds":[]}],
    "openQuestions":[{"id":"q1","text":"Hỏi?"},{"id":"q2","text":"\u00a0"}],
    "unresolvedTopics":[{"id":"u1","text":"","topic":"Tuyển người","status":"Open","evidenceIds":["seg-10","seg-2"]},
                        {"id":"u2","text":"x","topic":"  ","evidenceIds":["a"]},
                        {"id":"u3","text":"y","topic":"Không nguồn"}],
    "actionItems":[{"id":"a1","owner":"Lan","task":"Gửi","evidenceIds":["a"]},{"id":"a2","task":"Không nguồn"},{"id":"a3","task":" ","evidenceIds":["a"]}],
    "deferred":[{"id":"f1","text":"Marketing","target":"tuần sau","evidenceIds":["b"]},{"id":"f2","text":"Không nguồn","evidenceIds":["zzz"]}]
  })"));
  EXPECT_TRUE(s.ok()) << s.error();
  return *s;
}

// Pointers to each item's evidence_ids, section by section and item by item within a section. The
// first item of each section therefore sits at the running sum of the counts before it: 0, 3, 6,
// 7, 9, 12, 15.
TEST(Evidence, ListsComeInTheFixedOrder) {
  MeetingSummary s = evidence_sample();
  auto lists = evidence_lists(s);
  // keyPoints 3, decisions 3, tentativeDecisions 1, openQuestions 2, unresolvedTopics 3, actionItems 3, deferred 2.
  ASSERT_EQ(lists.size(), 17u);
  EXPECT_EQ(lists[0], &s.key_points[0].evidence_ids);
  EXPECT_EQ(lists[3], &s.decisions[0].evidence_ids);
  EXPECT_EQ(lists[6], &s.tentative_decisions[0].evidence_ids);
  EXPECT_EQ(lists[7], &s.open_questions[0].evidence_ids);
  EXPECT_EQ(lists[9], &s.unresolved_topics[0].evidence_ids);
  EXPECT_EQ(lists[12], &s.action_items[0].evidence_ids);
  EXPECT_EQ(lists[15], &s.deferred[0].evidence_ids);
}

// map_evidence rewrites aliased ids and drops "s9", which has no alias, but keeps the repeat,
// giving {"seg-a","seg-a"}. Validation then leaves one.
TEST(Evidence, MapKeepsDuplicatesAndValidationLeavesOne) {
  MeetingSummary s;
  s.decisions.push_back({"d1", "Chốt", {"s1", "s9", "s1"}});
  map_evidence(s, AliasMap{{"s1", "seg-a"}});
  EXPECT_EQ(s.decisions[0].evidence_ids, (std::vector<std::string>{"seg-a", "seg-a"}));
  auto valid = validate_summary_with(s, KnownIds{"seg-a"});
  EXPECT_EQ(valid.decisions[0].evidence_ids, std::vector<std::string>{"seg-a"});

  // keep_evidence keeps ids in the known set without reordering, and an empty set removes them
  // all.
  std::vector<std::string> ids{"c", "a", "x", "b"};
  keep_evidence(ids, KnownIds{"a", "b", "c"});
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));  // order kept
  std::vector<std::string> none{"a"};
  keep_evidence(none, KnownIds{});
  EXPECT_TRUE(none.empty());
}

// Validation drops items with blank text. It filters evidence to known ids, sorts it and removes
// repeats, so "b","a","b" becomes "a","b". Key points and open questions survive with no evidence.
// Decisions, tentative decisions, topics, action items and deferred items need at least one known
// id, so d1, t1, u3, a2 and f2 go.
TEST(Evidence, ValidationDropsWhatTheTranscriptDoesNotSupport) {
  KnownIds known{"a", "b", "seg-10", "seg-2"};
  MeetingSummary v = validate_summary_with(evidence_sample(), known);
  EXPECT_EQ(v.title, "Kế hoạch quý 4");
  EXPECT_EQ(v.tldr, "  giữ nguyên  ");
  auto ids = [](const auto& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
  };
  EXPECT_EQ(ids(v.key_points), (std::vector<std::string>{"k1", "k3"}));  // blank text dropped, no evidence kept
  EXPECT_EQ(v.key_points[1].evidence_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(v.decisions), std::vector<std::string>{"d2"});  // unknown-only evidence: dropped
  EXPECT_TRUE(v.tentative_decisions.empty());
  EXPECT_EQ(ids(v.open_questions), std::vector<std::string>{"q1"});  // no-break space is blank
  ASSERT_EQ(ids(v.unresolved_topics), std::vector<std::string>{"u1"});
  // Validation replaces u1's "Open" with "No final decision" and fills its empty text from the
  // topic.
  EXPECT_EQ(v.unresolved_topics[0].status, "No final decision");
  EXPECT_EQ(v.unresolved_topics[0].text, "Tuyển người");
  // Sorted by bytes, and '1' < '2', so "seg-10" precedes "seg-2".
  EXPECT_EQ(v.unresolved_topics[0].evidence_ids, (std::vector<std::string>{"seg-10", "seg-2"}));  // byte order
  EXPECT_EQ(ids(v.action_items), std::vector<std::string>{"a1"});
  EXPECT_EQ(v.action_items[0].owner, "Lan");
  EXPECT_EQ(ids(v.deferred), std::vector<std::string>{"f1"});
  EXPECT_EQ(v.deferred[0].target, "tuần sau");
}

// clean_title trims, folds runs of spaces, newlines, tabs and no-break spaces into one space,
// strips quote marks, asterisks, '#' and dots at both ends, trims again and caps the length at 80.
TEST(CleanTitle, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  \"**Kế hoạch   quý 4.**\"  ", "Kế hoạch quý 4"},
      {"", ""},
      {"\"...\"''", ""},
      {"\u201CHọp\u201D", "Họp"},
      {"# Tiêu đề", "Tiêu đề"},
      {"a.b", "a.b"},                       // only the ends are stripped
      {"\"  Họp  \"", "Họp"},               // trimmed again after stripping
      {"* \"Họp\" *", "\"Họp\""},           // stripping stops at the space; the inner quotes stay
      {"Họp\n\u00a0nhóm\tA", "Họp nhóm A"},
      {std::string(100, 'x'), std::string(80, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.in), c.out) << c.in;
  // 100 × "ệ" is 300 bytes. The cap counts scalars, so 80 letters remain (240 bytes) and no letter
  // is cut mid-sequence.
  std::string long_vi;
  for (int i = 0; i < 100; ++i) long_vi += "ệ";
  EXPECT_EQ(text::scalar_count(clean_title(long_vi)), 80u);
}

// Each declared argument is decoded before the handler, whose null result plays no part. A refusal
// reads "invalid args `name` for command `cmd`: " plus the record error. One bad element refuses
// the whole list.
TEST(Router, RefusedRecordsFailTheCallBeforeTheCommandRuns) {
  shell::Command command = shell::sync_command(
      "summarize_segments",
      {shell::record_list_of<TranscriptSegment>("segments"),
       shell::optional(shell::record_of<MeetingSummary>("previousSummary"))},
      [](shell::Invocation&) -> Result<json> { return json(nullptr); });
  // Builds a Call carrying the command's name and payload and runs only Router::decode, so the
  // handler is never invoked.
  auto decode = [&](json payload) {
    shell::Call c;
    c.command = command.name;
    c.payload = std::move(payload);
    return shell::Router::decode(command, c);
  };
  json bad = segment_json();
  bad.erase("cleanText");
  auto refused = decode(json{{"segments", {segment_json(), bad}}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid args `segments` for command `summarize_segments`: missing field `cleanText`");
  auto not_a_list = decode(json{{"segments", segment_json()}});
  ASSERT_FALSE(not_a_list.ok());
  EXPECT_EQ(not_a_list.error(), "invalid args `segments` for command `summarize_segments`: invalid type: map, expected a sequence");
  auto wrong_previous = decode(json{{"segments", json::array()}, {"previousSummary", "x"}});
  ASSERT_FALSE(wrong_previous.ok());
  EXPECT_EQ(wrong_previous.error(),
            "invalid args `previousSummary` for command `summarize_segments`: invalid type: string, expected struct "
            "MeetingSummary");

  // One list may mix the object form and the six-element positional form. A null previousSummary
  // counts as absent, while an empty object reads as a summary with defaults.
  auto accepted = decode(json{{"segments", {segment_json(), json::parse(R"(["s2","t",3,"system","r","c"])")}},
                              {"previousSummary", nullptr}});
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  auto segments = accepted->read_list<TranscriptSegment>("segments");
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].id, "s2");
  EXPECT_FALSE(accepted->read_opt<MeetingSummary>("previousSummary").has_value());
  auto with_previous = decode(json{{"segments", json::array()}, {"previousSummary", json::object()}});
  ASSERT_TRUE(with_previous.ok());
  auto previous = with_previous->read_opt<MeetingSummary>("previousSummary");
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->title, "");
}

// digest, current and instruction default to empty when absent, but kind is required.
TEST(WriteRequest, DefaultsAndRequiredKeys) {
  auto r = record::read<writer::WriteRequest>(json::parse(R"({"title":"T","lines":["a"],"kind":"meeting","length":"short"})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->digest.empty());
  EXPECT_EQ(r->current, "");
  EXPECT_EQ(r->instruction, "");
  auto no_kind = record::read<writer::WriteRequest>(json::parse(R"({"title":"T","lines":[],"length":"short"})"));
  ASSERT_FALSE(no_kind.ok());
  EXPECT_EQ(no_kind.error(), "missing field `kind`");
}

}  // namespace
}  // namespace quorvane::ai
