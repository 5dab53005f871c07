// Han repair: which sentences are sent, what comes back into the text, and that every failure leaves
// the texts exactly as they were. The drivers run against the backend stand-in.
#include "src/ai/han.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/ai/prompts.hpp"
#include "tests/support/ai_driver.hpp"

namespace quorvane::han {
namespace {

using standins::Reply;
using test::run_task;

// Turns each half-open byte range from han_sentences into its text. The tables below can then list
// expected sentences instead of byte offsets, which multi-byte Vietnamese letters would make hard
// to count by hand.
std::vector<std::string> range_texts(std::string_view text) {
  std::vector<std::string> out;
  for (auto [start, end] : han_sentences(text)) out.emplace_back(text.substr(start, end - start));
  return out;
}

// The rows fix the border of has_han on both sides. Kana and ideograph blocks, including
// characters beyond the BMP, answer true; the neighbouring scripts and punctuation answer false.
TEST(Han, CharactersThatCount) {
  struct Row {
    const char* text;
    bool han;
  };
  const Row rows[] = {
      {"Chỉ tiếng Việt.", false},
      {"Dấu câu。và！toàn khổ", false},  // CJK punctuation and full-width forms do not count
      {"한국어", false},                  // Hangul does not count
      {"カタカナ", true},
      {"ひらがな", true},
      {"会议", true},
      {"\xF0\xA0\x80\x80", true},  // U+20000
      {"\xEF\xA4\x80", true},      // U+F900
      {"\xE3\x90\x80", true},      // U+3400
      {"\xEA\xB0\x80", false},     // U+AC00
  };
  // Streaming the text into the message names the failing row; inside a loop, EXPECT_EQ alone
  // would report only the line.
  for (const Row& row : rows) EXPECT_EQ(has_han(row.text), row.han) << row.text;
}

// han_sentences splits on sentence ends and line breaks, drops pieces without Han, and trims the
// white space around each kept piece, as the two-line row and the padded row show.
TEST(Han, SentencesHoldingHan) {
  struct Row {
    const char* text;
    std::vector<std::string> sentences;
  };
  const Row rows[] = {
      // Only the second of three; its "!" is inside, the space before it is not.
      {"Câu một. Đây là 会议 quan trọng! Câu ba.", {"Đây là 会议 quan trọng!"}},
      // A full stop between digits ends nothing.
      {"Tăng 3.5 倍 so với năm ngoái", {"Tăng 3.5 倍 so với năm ngoái"}},
      // "。" ends a piece even before a letter.
      {"会议。abc", {"会议。"}},
      {"Không có gì。Chỉ dấu！", {}},
      {"  \n  中文 đây  \n\nhết", {"中文 đây"}},
      {"A? 中 B.C 文", {"中 B.C 文"}},
      {"中\n文", {"中", "文"}},
      {"", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(range_texts(row.text), row.sentences) << row.text;
}

// wants_han decides whether the user asked for Han output, and the chat driver then skips repair.
// Matching ignores letter case, finds the keyword inside a longer word, and counts a text that
// already holds Han as asking.
TEST(Han, WantsHan) {
  struct Row {
    const char* text;
    bool wants;
  };
  const Row rows[] = {
      {"Dịch đoạn này sang TIẾNG NHẬT", true},
      {"viết bằng tiếng trungquốc giúp tôi", true},  // a keyword inside a longer word
      {"Thêm chữ Hán vào", true},
      {"Chinese version please", true},
      {"viết 中文", true},
      {"Hãy tóm tắt cuộc họp", false},
      {"tie\xCC\x82\xCC\x81ng nha\xCC\xA3\xCC\x82t", false},  // combining marks: not the keyword
  };
  for (const Row& row : rows) EXPECT_EQ(wants_han(row.text), row.wants) << row.text;
}

// The worked numbers give min(200 + 2 × characters, 4000). 20 + 30 characters give 300. Two Han
// characters give 204 although they are six bytes. 2000 characters would give 4200 but are held at
// 4000.
TEST(Han, TokenLimitAndRequestText) {
  EXPECT_EQ(token_limit({std::string(2000, 'a')}), 4000u);
  EXPECT_EQ(token_limit({std::string(20, 'a'), std::string(30, 'b')}), 300u);
  EXPECT_EQ(token_limit({"中文"}), 204u);  // characters, not bytes
  // The request body is a compact sentences object, and the JSON printer escapes a quote inside a
  // sentence.
  EXPECT_EQ(request_user_text({"中 a", "b\"c"}), R"({"sentences":["中 a","b\"c"]})");
}

// parse_rewrites looks for exactly one JSON object in the answer, even inside a code fence or
// prose, and needs a sentences array of exactly the expected length. Non-string entries become
// empty strings, which apply treats as blank, so the old sentence stays.
TEST(Han, ParseRewrites) {
  struct Row {
    const char* answer;
    std::size_t expected;
    std::optional<std::vector<std::string>> rewrites;
  };
  using V = std::vector<std::string>;
  const Row rows[] = {
      {R"({"sentences":["a","b"]})", 2, V{"a", "b"}},
      {"```json\n{\"sentences\": [\"a\"]}\n```", 1, V{"a"}},
      {"Đây là kết quả: {\"sentences\":[\"a\"]} xong.", 1, V{"a"}},
      {R"({"sentences":[1,null,"c"]})", 3, V{"", "", "c"}},
      {R"({"sentences":["a","b"]})", 3, std::nullopt},  // a partial answer is never used
      {R"({"sentence":["a"]})", 1, std::nullopt},
      {R"({"sentences":"a"})", 1, std::nullopt},
      {R"(} {"sentences":["a"])", 1, std::nullopt},
      {"không có JSON", 1, std::nullopt},
      {R"({"sentences":["a"]} {"x":1})", 1, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_rewrites(row.answer, row.expected), row.rewrites) << row.answer;
}

// apply swaps only the bytes inside each range, so the double space, the line break and the tab
// between sentences come through unchanged.
TEST(Han, ApplyKeepsEveryOtherByte) {
  const std::string text = "Mở đầu.  中文 một!\n\t文二 hai. Kết 三.";
  const auto ranges = han_sentences(text);
  ASSERT_EQ(ranges.size(), 3u);
  // Trimmed rewrites go in; a blank one and one still holding Han keep their sentences.
  EXPECT_EQ(apply(text, ranges, {"  Một!  ", "   ", "Ba 三."}), "Mở đầu.  Một!\n\t文二 hai. Kết 三.");
  // With all three rewrites usable, the third range "Kết 三." is replaced whole by "Ba.", so words
  // before the Han in the same sentence go as well.
  EXPECT_EQ(apply(text, ranges, {"Một!", "Hai.", "Ba."}), "Mở đầu.  Một!\n\tHai. Ba.");
  // Fewer rewrites than ranges: only the pairs are used.
  EXPECT_EQ(apply(text, ranges, {"Một!"}), "Mở đầu.  Một!\n\t文二 hai. Kết 三.");
}

// ---- against the backend stand-in -----------------------------------------------------------------

class HanDriver : public test::AiDriverTest {};

// Three texts make one request. The sentences go in text order, first text then third; the middle
// text has none. max_tokens traces token_limit: the sentences have 11, 3 and 7 characters, so 200
// + 2 × 21 = 242.
TEST_F(HanDriver, OneRequestForAllTextsAndOnlyTheirHanSentences) {
  backend_.queue_ai(kFeature, answer(R"(```json
{"sentences":["Cuộc họp bắt đầu.","Xin chào!","Lần hai?"]}
```)"));
  std::vector<std::string> texts = {"Mở đầu. 会议 bắt đầu. Kết.", "Không có gì", "你好!\n\n第二 lần?"};
  // repair_all edits the vector in place, and each rewrite goes back into the text its sentence
  // came from.
  run_task(repair_all(texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"Mở đầu. Cuộc họp bắt đầu. Kết.", "Không có gì", "Xin chào!\n\nLần hai?"}));
  const auto bodies = backend_.ai_bodies(kFeature);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["user"], R"({"sentences":["会议 bắt đầu.","你好!","第二 lần?"]})");
  EXPECT_EQ(bodies[0]["system"], account::ai_system(prompts::kHanSystem));
  EXPECT_EQ(bodies[0]["max_tokens"], 200 + 2 * (11 + 3 + 7));
  EXPECT_EQ(bodies[0]["json"], true);
  // Counting bodies of every feature, not just this one, shows that no other AI call was made.
  EXPECT_EQ(backend_.ai_bodies().size(), 1u);
}

// With no Han anywhere, or Han only in id fields, no request is sent at all. repair returns its
// input unchanged, and repair_json leaves the value equal to its copy.
TEST_F(HanDriver, NothingToRepairSendsNothing) {
  std::vector<std::string> texts = {"Chỉ tiếng Việt。", ""};
  run_task(repair_all(texts));
  EXPECT_EQ(run_task(repair("Không có chữ Hán!")), "Không có chữ Hán!");
  json value = {{"id", "会"}, {"evidenceIds", {"会"}}, {"topic_ids", {"会"}}, {"text", "Việt"}};
  const json before = value;
  run_task(repair_json(value));
  EXPECT_EQ(value, before);
  EXPECT_TRUE(backend_.ai_bodies().empty());
}

// Whole-answer failures leave the text as it was: a wrong count, no JSON, or a 503 or 402 refusal.
// Per-sentence failures keep only the bad sentence: a rewrite that still holds Han, or is null,
// leaves its original while the other sentence is replaced.
TEST_F(HanDriver, UnusableAnswersLeaveTheTexts) {
  const std::string text = "Một 会议. Hai 你好.";
  struct Row {
    const char* name;
    Reply reply;
    std::string result;
  };
  const Row rows[] = {
      {"wrong count", answer(R"({"sentences":["Một."]})"), text},
      {"not JSON", answer("Xin lỗi, tôi không thể."), text},
      {"service down", Reply::json_body(503, json{{"error", "down"}}), text},
      {"no credit", Reply::json_body(402, json{{"error", "credit"}}), text},
      {"one still Han", answer(R"({"sentences":["Một cuộc họp.","Hai 你好."]})"), "Một cuộc họp. Hai 你好."},
      {"one null", answer(R"({"sentences":[null,"Hai xin chào."]})"), "Một 会议. Hai xin chào."},
  };
  for (const Row& row : rows) {
    backend_.queue_ai(kFeature, row.reply);
    EXPECT_EQ(run_task(repair(text)), row.result) << row.name;
  }
  // One request per row shows that each failure came from a sent and answered request, not from
  // skipping the call.
  EXPECT_EQ(backend_.ai_bodies(kFeature).size(), std::size(rows));
}

// repair_json collects strings from every level in the object's key order and skips the id,
// evidenceIds and segment_ids fields. Numbers, booleans and null are ignored. The answers go back
// in the same order.
TEST_F(HanDriver, JsonStringsInKeyOrderIdsLeftAlone) {
  backend_.queue_ai(kFeature, answer(R"({"sentences":["Điểm một","Mục tiêu","Tiêu đề"]})"));
  json value = json::parse(R"({
    "title": "标题",
    "keyPoints": [{"id": "中1", "text": "要点", "evidenceIds": ["中2"]}],
    "unresolvedTopics": [{"topic": "目标", "options": [], "segment_ids": ["中3"]}],
    "count": 3, "flag": true, "none": null
  })");
  run_task(repair_json(value));
  const auto bodies = backend_.ai_bodies(kFeature);
  ASSERT_EQ(bodies.size(), 1u);
  // keyPoints < title < unresolvedTopics in byte order.
  EXPECT_EQ(bodies[0]["user"], R"({"sentences":["要点","标题","目标"]})");
  EXPECT_EQ(value["keyPoints"][0]["text"], "Điểm một");
  EXPECT_EQ(value["title"], "Mục tiêu");
  EXPECT_EQ(value["unresolvedTopics"][0]["topic"], "Tiêu đề");
  EXPECT_EQ(value["keyPoints"][0]["id"], "中1");
  EXPECT_EQ(value["keyPoints"][0]["evidenceIds"][0], "中2");
  EXPECT_EQ(value["unresolvedTopics"][0]["segment_ids"][0], "中3");
  EXPECT_EQ(value["count"], 3);
}

// Two hundred thousand nested arrays would overflow the stack of a recursive walk. The value must
// still yield its one string and take back the rewrite.
TEST_F(HanDriver, DeeplyNestedValueIsWalkedWithoutRecursion) {
  constexpr int kDepth = 200'000;
  std::string text = R"({"deep":)";
  text.append(kDepth, '[');
  text += R"("中文")";
  text.append(kDepth, ']');
  text += '}';
  json value = json::parse(text);
  backend_.queue_ai(kFeature, answer(R"({"sentences":["Tiếng Trung"]})"));
  run_task(repair_json(value));
  ASSERT_EQ(backend_.ai_bodies(kFeature).size(), 1u);
  EXPECT_EQ(backend_.ai_bodies(kFeature)[0]["user"], R"({"sentences":["中文"]})");
  const json* inner = &value["deep"];
  // Descends the same depth, by index 0 at each level, to reach the rewritten string.
  for (int i = 0; i < kDepth; ++i) inner = &(*inner)[0];
  EXPECT_EQ(*inner, "Tiếng Trung");
}

}  // namespace
}  // namespace quorvane::han
