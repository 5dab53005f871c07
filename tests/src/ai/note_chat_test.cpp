/*
 * Checks the note chat path from request to final answer. A ChatRequest is validated and printed
 * as a compact, key-sorted JSON input. The model's streamed text is parsed into an answer,
 * evidence ids, follow-up questions and an incomplete flag. ask_note drives the backend through
 * continuation passes and a Han repair request. Pure functions are tested by tables, while the
 * ChatDriver fixture queues replies on the backend and records every item the answer sink
 * receives. AnswerReader is held to the same result as parse_answer on every prefix, so
 * incremental and one-shot parsing must agree.
 */
#include "src/ai/note_chat.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "shell/router.hpp"
#include "src/ai/prompts.hpp"
#include "tests/support/ai_driver.hpp"
#include "tests/support/no_web_files.hpp"

namespace quorvane::note_chat {
namespace {

// Builds a segment in which only id, clean text and speaker vary. The printed input carries
// clean_text, source, timestamp and speaker but not raw_text, so the "raw" filler does not show up
// in expected output.
TranscriptSegment segment(std::string id, std::string clean, std::optional<std::string> speaker = std::nullopt) {
  TranscriptSegment s;
  s.id = std::move(id);
  s.timestamp = "2026-01-02T03:04:05Z";
  s.started_at = 1.5;
  s.audio_source = "microphone";
  s.raw_text = "raw";
  s.clean_text = std::move(clean);
  s.speaker = std::move(speaker);
  return s;
}

// Baseline valid request. Summary and transcript are empty, so the two segments are the note's
// content. Only the first segment has a speaker, so the printed input shows the second speaker as
// null.
ChatRequest note_request() {
  ChatRequest r;
  r.title = "Họp tuần";
  r.summary = "";
  r.transcript = "";
  r.segments = {segment("a", "Chốt ngân sách", "Người nói 1"), segment("b", "Hạn thứ Sáu")};
  r.question = "Đã chốt gì?";
  return r;
}

// Repeats a unit n times. With a multi-byte letter this makes texts whose character and byte
// counts differ, which exercises limits counted in characters.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

// Matches the images of the first driver test, so its expected first input can be printed
// independently of the request sent.
ChatRequest note_request_with_images() {
  ChatRequest r = note_request();
  r.images = {"data:image/png;base64,AAAA"};
  return r;
}

// ---- chat input --------------------------------------------------------------------------------

TEST(ChatInput, PrintsTheSortedCompactObject) {
  ChatRequest r = note_request();
  // Segments win over the transcript: this text is dropped and the printed transcript is empty.
  r.transcript = "ignored because there are segments";
  r.history = {{"user", "Trước đó?"}, {"assistant", "Đã bàn."}};
  r.quote = "  đoạn trích  ";
  r.question = "  Đã chốt gì?\n";
  r.images = {"data:image/png;base64,AAAA"};
  r.live = true;
  // The expected output has sorted keys and no spaces. Segments are renumbered s1 and s2 in order
  // instead of their ids a and b, and the quote and question are trimmed. Images appear only as
  // the attachedImages count, and live is not printed.
  auto input = chat_input(r);
  ASSERT_TRUE(input.ok()) << input.error();
  EXPECT_EQ(*input,
            R"({"attachedImages":1,"history":[{"content":"Trước đó?","role":"user"},{"content":"Đã bàn.","role":"assistant"}],)"
            R"("note":{"segments":[{"id":"s1","source":"microphone","speaker":"Người nói 1","text":"Chốt ngân sách","timestamp":"2026-01-02T03:04:05Z"},)"
            R"({"id":"s2","source":"microphone","speaker":null,"text":"Hạn thứ Sáu","timestamp":"2026-01-02T03:04:05Z"}],)"
            R"("summary":"","title":"Họp tuần","transcript":""},"question":"Đã chốt gì?","quote":"đoạn trích"})");
}

// An all-blank quote and zero images leave their keys out, and video_mode is not printed. history
// always appears, here as an empty array.
TEST(ChatInput, LeavesOutWhatIsEmptyAndSendsTheTranscriptWithoutSegments) {
  ChatRequest r = note_request();
  r.segments.clear();
  r.transcript = "Lời thoại";
  r.quote = " \n ";
  r.video_mode = "flexible";
  auto input = chat_input(r);
  ASSERT_TRUE(input.ok()) << input.error();
  EXPECT_EQ(*input,
            R"({"history":[],"note":{"segments":[],"summary":"","title":"Họp tuần","transcript":"Lời thoại"},"question":"Đã chốt gì?"})");
}

// Each case edits a fresh baseline, and a missing error means chat_input must accept. The question
// limit is counted in characters and before trimming, so the leading space pushes 4000 letters
// over.
TEST(ChatInput, ChecksTable) {
  const std::string png = "data:image/png;base64,";
  struct Case {
    std::string name;
    std::function<void(ChatRequest&)> change;
    std::optional<std::string> error;  // nothing: accepted
  };
  // History allows at most ten turns, 20000 characters summed over all turns, and only the
  // lowercase roles user and assistant. At most three images are allowed, each a lowercase png,
  // jpeg or webp data URL of at most 4,000,000 bytes, prefix included.
  std::vector<Case> cases = {
      {"question of 4000 characters", [](ChatRequest& r) { r.question = repeat("ế", 4000); }, std::nullopt},
      {"question of 4001 characters", [](ChatRequest& r) { r.question = repeat("ế", 4001); }, kBadQuestion},
      {"question of spaces", [](ChatRequest& r) { r.question = " \u3000\t"; }, kBadQuestion},
      {"spaces count toward the limit", [](ChatRequest& r) { r.question = " " + repeat("a", 4000); }, kBadQuestion},
      {"quote of 4001 characters", [](ChatRequest& r) { r.quote = repeat("ạ", 4001); }, kQuoteTooLong},
      {"ten turns", [](ChatRequest& r) { r.history.assign(10, {"user", "x"}); }, std::nullopt},
      {"eleven turns", [](ChatRequest& r) { r.history.assign(11, {"user", "x"}); }, kBadHistory},
      {"history of 20000 characters", [](ChatRequest& r) { r.history = {{"user", repeat("ồ", 20000)}}; }, std::nullopt},
      {"history of 20001 characters",
       [](ChatRequest& r) { r.history = {{"user", repeat("ồ", 20000)}, {"assistant", "x"}}; }, kBadHistory},
      {"role system", [](ChatRequest& r) { r.history = {{"system", "x"}}; }, kBadHistory},
      {"role User", [](ChatRequest& r) { r.history = {{"User", "x"}}; }, kBadHistory},
      {"three images", [&](ChatRequest& r) { r.images.assign(3, png); }, std::nullopt},
      {"four images", [&](ChatRequest& r) { r.images.assign(4, png); }, kBadImages},
      {"image of 4,000,000 bytes", [&](ChatRequest& r) { r.images = {png + std::string(4'000'000 - png.size(), 'A')}; },
       std::nullopt},
      {"image one byte over", [&](ChatRequest& r) { r.images = {png + std::string(4'000'001 - png.size(), 'A')}; },
       kBadImages},
      {"gif", [](ChatRequest& r) { r.images = {"data:image/gif;base64,AAAA"}; }, kBadImages},
      {"prefix in capitals", [](ChatRequest& r) { r.images = {"DATA:IMAGE/PNG;BASE64,AAAA"}; }, kBadImages},
      {"jpeg and webp", [](ChatRequest& r) { r.images = {"data:image/jpeg;base64,A", "data:image/webp;base64,B"}; },
       std::nullopt},
      {"other video mode, before the question",
       [](ChatRequest& r) {
         // The mode check comes before the question check, so an empty question with a bad mode
         // still reports kBadMode.
         r.video_mode = "strict";
         r.question = "";
       },
       kBadMode},
      {"empty note", [](ChatRequest& r) { r.segments = {segment("a", "  ")}; }, kNothingToAsk},
      {"empty note with an image",
       [&](ChatRequest& r) {
         // A note with no text still passes when an image, the video mode or a summary gives the
         // question something to refer to. Only blank segments with nothing else fail with
         // kNothingToAsk.
         r.segments.clear();
         r.images = {png};
       },
       std::nullopt},
      {"empty video chat", [](ChatRequest& r) {
         r.segments.clear();
         r.video_mode = "flexible";
       },
       std::nullopt},
      {"summary only", [](ChatRequest& r) {
         r.segments.clear();
         r.summary = "Tóm tắt";
       },
       std::nullopt},
  };
  // Each case starts from its own copy, so no change carries into the next case.
  for (const auto& c : cases) {
    ChatRequest r = note_request();
    c.change(r);
    auto input = chat_input(r);
    if (c.error) {
      ASSERT_FALSE(input.ok()) << c.name;
      EXPECT_EQ(input.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(input.ok()) << c.name << ": " << input.error();
    }
  }
}

TEST(ChatInput, SizeLimitCountsUtf16UnitsWithTheInstruction) {
  ChatRequest r = note_request();
  r.segments.clear();
  r.transcript = "";
  // The summary "x" makes this request askable without segments. base is its printed UTF-16 length
  // without that one unit.
  auto empty = chat_input(ChatRequest{r.title, "x", "", {}, {}, r.question});
  ASSERT_TRUE(empty.ok());
  // Fill the transcript so the printed input lands exactly on the last accepted length, using a
  // character outside the BMP (two units each) plus ASCII to reach the exact count.
  const std::size_t base = text::utf16_length(*empty) - 1;  // without the "x" of the summary
  // room is what the transcript may add so that printed length plus the instruction lands on
  // kChatInputLimit - 1, the longest accepted size. For example, a room of 7 becomes three emoji
  // (six units) and one "a".
  const std::size_t room = kChatInputLimit - 1 - kNoteInstructionUnits - base;
  r.transcript = repeat("😀", room / 2) + repeat("a", room % 2);
  auto at_limit = chat_input(r);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  // One more unit reaches kChatInputLimit itself and is refused. The video mode reports its own
  // error for the same length.
  r.transcript += "a";
  EXPECT_EQ(chat_input(r).error(), kNoteTooLong);
  r.video_mode = "flexible";
  EXPECT_EQ(chat_input(r).error(), kVideoTooLong);
}

TEST(ChatInput, EscapesEveryStringAsTheJsonLibraryDoes) {
  using namespace std::string_literals;
  ChatRequest r = note_request();
  r.question = "Câu \"hỏi\" \\ a\tb\x01\x1f\x7f 😀";
  auto input = chat_input(r);
  ASSERT_TRUE(input.ok()) << input.error();
  EXPECT_NE(input->find(R"("question":"Câu \"hỏi\" \\ a\tb\u0001\u001f)" "\x7f 😀\"}"), std::string::npos) << *input;

  // Control characters, quotes and stray bytes (cut sequences, lone continuation bytes, encoded
  // surrogates, overlong forms) in every field.
  const std::string strange[] = {"\b\f\n\r\t\v\x00\x1b\"\\/"s, "đ\xc3", "\xa1x", "\xe1\xba", "\xed\xa0\x80",
                                 "\xc0\xaf", "\xf4\x90\x80\x80", "\xf0\x9f\x98", "\xef\xbf\xbd\xff!"};
  for (const std::string& odd : strange) {
    ChatRequest q = note_request();
    q.title += odd;
    q.summary = odd;
    q.question += odd;
    q.quote = odd + "q";
    q.history = {{"user", odd}};
    q.segments[0].audio_source = odd;
    q.segments[0].speaker = odd;
    q.segments[1].clean_text = odd;
    q.segments[1].timestamp = odd;
    json segments = json::array();
    for (std::size_t i = 0; i < q.segments.size(); ++i) {
      const auto& s = q.segments[i];
      segments.push_back({{"id", "s" + std::to_string(i + 1)}, {"source", s.audio_source},
                          {"speaker", s.speaker ? json(*s.speaker) : json(nullptr)}, {"text", s.clean_text},
                          {"timestamp", s.timestamp}});
    }
    // The expected text is built with the JSON library itself. Its dump with ASCII escaping off
    // and the replace handler swaps invalid UTF-8 for the replacement character, so chat_input
    // must match it byte for byte. Only question and quote are trimmed; the title is not.
    json same = {{"history", {{{"content", odd}, {"role", "user"}}}},
                 {"note", {{"segments", segments}, {"summary", odd}, {"title", q.title}, {"transcript", ""}}},
                 {"question", std::string(text::trim(q.question))},
                 {"quote", std::string(text::trim(q.quote))}};
    auto printed = chat_input(q);
    ASSERT_TRUE(printed.ok()) << printed.error();
    EXPECT_EQ(*printed, same.dump(-1, ' ', false, json::error_handler_t::replace)) << odd;
  }
}

// ---- answers -------------------------------------------------------------------------------------

TEST(ParseAnswer, MarksTable) {
  // Five segments make s1 to s5 valid, each mapping to the id of the segment at that 1-based
  // position. Marks with other numbers name no segment.
  std::vector<TranscriptSegment> segments;
  for (int i = 1; i <= 5; ++i) segments.push_back(segment("id" + std::to_string(i), "x"));
  // A valid mark is removed along with the space before it, and its id is kept once, in first-seen
  // order. A plus sign or leading zeros still read as s3. s0, s7 and the largest 64-bit number
  // name no segment and are removed without an id. Capitals, minus signs, inner spaces, letters
  // and numbers past 64 bits stay as plain text.
  struct Case {
    std::string text;
    std::string answer;
    // Punctuation after a mark closes up to the word before it. White space on both sides of a
    // mark is dropped before a line break, so "A [[s3]]", a space, a break and " B" give "A", the
    // break and " B".
    std::vector<std::string> ids;
  } cases[] = {
      {"Hạn chót là thứ Sáu [[s2]][[s5]].", "Hạn chót là thứ Sáu.", {"id2", "id5"}},
      {"Đã chốt [[s1]], chưa có ngân sách [[s4]]", "Đã chốt, chưa có ngân sách", {"id1", "id4"}},
      {"xem [[ghi chú]]", "xem [[ghi chú]]", {}},
      {"A [[s0]] B [[s7]] C", "A B C", {}},
      {"A [[s3]] và [[s3]] nữa [[s+3]] [[s003]]", "A và nữa", {"id3"}},
      {"A [[s3]]: chi tiết", "A: chi tiết", {"id3"}},
      {"A [[s3]] ; B", "A; B", {"id3"}},
      {"A[[s3]]B", "AB", {"id3"}},
      {"A [[s3]] \n B", "A\n B", {"id3"}},
      {"A [[S3]] [[s]] [[s+]] [[s-3]] [[s 3]] [[s3a]]", "A [[S3]] [[s]] [[s+]] [[s-3]] [[s 3]] [[s3a]]", {}},
      {"A [[s99999999999999999999]] B", "A [[s99999999999999999999]] B", {}},
      {"A [[s18446744073709551615]] B", "A B", {}},
      {"Đang viết [[", "Đang viết", {}},
      {"Đang viết [[s1", "Đang viết", {}},
      {"Đang viết [[nex", "Đang viết", {}},
      {"Đang viết [[next]", "Đang viết", {}},
      {"Đang viết [[sau đó là gì", "Đang viết", {}},
      {"Đang viết [[x", "Đang viết [[x", {}},
      {"Đang viết [[NEXT]] B", "Đang viết [[NEXT]] B", {}},
      {"A\n[[ next ]]\nB", "A\n[[ next ]]\nB", {}},
  };
  // At the end of the text, an unfinished mark or divider is cut away while it could still
  // complete, but "[[x" can become neither and stays. The divider counts only in lowercase without
  // inner spaces.
  for (const auto& c : cases) {
    auto parsed = parse_answer(c.text, segments, false);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed->answer, c.answer) << c.text;
    EXPECT_EQ(parsed->evidence_ids, c.ids) << c.text;
    // None of these texts holds a divider that counts, so no follow-ups appear.
    EXPECT_TRUE(parsed->follow_ups.empty()) << c.text;
  }
}

// The answer part before any divider must hold text once marks and white space, including the
// ideographic space, are removed. Otherwise parsing fails with kBlankAnswer, whatever follows.
TEST(ParseAnswer, BlankAnswersFail) {
  for (std::string text : {"", "  [[s1]] [[s2]]  ", "[[next]]\nCâu hỏi?", "\u3000 [[s1"})
    EXPECT_EQ(parse_answer(text, {segment("a", "x")}, true).error(), kBlankAnswer) << text;
}

// Lines after the divider lose their list markers and CRLF endings, and blank lines are skipped.
// Only the first three lines become follow-ups, so the fourth question is dropped. The third
// argument comes back as incomplete.
TEST(ParseAnswer, FollowUpsAndFlag) {
  auto parsed = parse_answer("Trả lời [[s1]].\n\n[[next]]\n1. Hỏi một?\r\n- Hỏi hai?\n\n• Hỏi ba?\nHỏi bốn?",
                             {segment("a", "x")}, true);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->answer, "Trả lời.");
  EXPECT_EQ(parsed->evidence_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(parsed->follow_ups, (std::vector<std::string>{"Hỏi một?", "Hỏi hai?", "Hỏi ba?"}));
  EXPECT_TRUE(parsed->incomplete);
}

// AnswerReader keeps state between reads. For every byte-by-byte prefix, including ones ending
// inside a mark or a multi-byte letter, it must agree with a fresh parse_answer. Segment ids
// repeat (i % 4 gives id1 for both s1 and s5), so different marks can share an id.
TEST(AnswerReader, GrowingAndChangedTextsReadAsAFreshReaderReadsThem) {
  std::vector<TranscriptSegment> segments;
  for (int i = 1; i <= 5; ++i) segments.push_back(segment("id" + std::to_string(i % 4), "x"));
  const std::string texts[] = {
      "Đã chốt [[s1]], chưa có [[s4]] ngân sách [[s2]][[s5]]. Tiếp [[s3]] ; B [[s3]]: C[[s1]]D [[s2]] \n E",
      "A [[S3]] [[s]] [[s+]] [[s+2]] [[s3a]] [[s0]] [[ghi chú]] [[x [[s1]] [[s2]]\t\u3000ế [[s3]]  ",
      "A [[s1]]   [[s2]],,; [[s3]]!B [[s4]]\u3000, C [[s5]] \u3000, D [[s4]] ,x [[s1]] \xc3 [[s2]]\xe1\xba\xa1 [[s3]]😀",
      "Trả lời [[s1]].\n\n[[next]]\n1. Hỏi một?\r\n- Hỏi hai [[s2]]?\n[[next]]\n• Hỏi ba?\nHỏi bốn?",
      "[[s1]] [[nex]] [[next] [[ne[[next]]x [[s2]]",
      "A [[s1]] [[[next]]\nB",
  };
  for (const std::string& text : texts) {
    AnswerReader reader(segments);
    // The stream's partial answers: a byte longer each time.
    for (std::size_t end = 0; end <= text.size(); ++end) {
      std::string_view shown = std::string_view(text).substr(0, end);
      auto read = reader.read(shown, true);
      auto fresh = parse_answer(shown, segments, true);
      // Success must match too, since early prefixes are blank and fail.
      ASSERT_EQ(read.ok(), fresh.ok()) << shown;
      if (read.ok()) {
        EXPECT_EQ(*read, *fresh) << shown;
      }
    }
    // Then texts that share less with the one before: shorter, changed in the middle, another one.
    const std::string others[] = {text.substr(0, text.size() / 2), text.substr(0, text.size() / 3) + "[[s5]] đổi",
                                  "[[s2]] khác", text};
    for (const std::string& other : others) {
      // The same reader now gets texts that do not extend the previous one, and nothing it kept
      // may change the result.
      auto read = reader.read(other, false);
      auto fresh = parse_answer(other, segments, false);
      ASSERT_EQ(read.ok(), fresh.ok()) << other;
      if (read.ok()) {
        EXPECT_EQ(*read, *fresh) << other;
      }
    }
  }
}

// A leading number, with or without a dot or bracket, and bullets are stripped, and only the first
// three lines are taken. A line of 151 characters is skipped, while one of 150 multi-byte
// characters counts. Marker signs joined without spaces are all stripped, but after "- " the next
// bullet stays.
TEST(SplitFollowUps, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> taken;
  } cases[] = {
      {"\n1. A\n2) B\n* C\nD", {"A", "B", "C"}},
      {"2025 là năm gì?\n[[next]] lại\n- [[s1]] mark", {"là năm gì?", "[[next]] lại", "[[s1]] mark"}},
      {repeat("x", 151) + "\n" + repeat("ơ", 150), {repeat("ơ", 150)}},
      {"  \n\t\n", {}},
      {"-.*)•3) X  ", {"X"}},
      {"- • 3) X", {"• 3) X"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_follow_ups(c.text), c.taken) << c.text;
}

// completed_prefix keeps everything before the last line break, without the breaks that end it.
// With no line break, or only breaks before the first text, the result is empty.
TEST(CompletedPrefix, Table) {
  struct Case {
    std::string text;
    std::string prefix;
  } cases[] = {
      {"Một\n\nHai\n\nBa", "Một\n\nHai"},
      {"Một\nHai", "Một"},
      {"Một câu", ""},
      {"\n\nMột", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(completed_prefix(c.text), c.prefix) << c.text;
}

// The continuation object holds completedAnswerTail, the completed_prefix of the answer so far,
// and unfinishedParagraph, the rest including its leading breaks. It is printed first, and
// removing it gives back the original input exactly.
TEST(ContinuationInput, AddsTheTailAndTheUnfinishedParagraph) {
  auto input = chat_input(note_request());
  ASSERT_TRUE(input.ok());
  auto next = continuation_input(*input, "Đoạn một.\n\nĐoạn hai bị cắ");
  ASSERT_TRUE(next.ok()) << next.error();
  json parsed = json::parse(*next);
  EXPECT_EQ(parsed["continuation"],
            (json{{"completedAnswerTail", "Đoạn một."}, {"unfinishedParagraph", "\n\nĐoạn hai bị cắ"}}));
  EXPECT_TRUE(next->starts_with(R"({"continuation":{"completedAnswerTail":"Đoạn một.","unfinishedParagraph":"\n\nĐoạn)"));
  parsed.erase("continuation");
  EXPECT_EQ(parsed.dump(), *input);

  auto flat = json::parse(*continuation_input(*input, "không xuống dòng"));
  EXPECT_EQ(flat["continuation"], (json{{"completedAnswerTail", ""}, {"unfinishedParagraph", "không xuống dòng"}}));

  std::string long_answer = repeat("ạ", 7000) + "\n\nrest";
  auto tail = json::parse(*continuation_input(*input, long_answer))["continuation"]["completedAnswerTail"];
  // The completed part is held to 6000 characters, counted as characters rather than bytes.
  EXPECT_EQ(tail.get<std::string>(), repeat("ạ", 6000));

  // Input that is not JSON is refused, and an input grown past the size limit gives
  // kContinuationTooLong.
  EXPECT_FALSE(continuation_input("{oops", "x").ok());
  EXPECT_EQ(continuation_input(*input, "x\n" + repeat("a", 200000)).error(), kContinuationTooLong);
}

// Keys come out in camelCase, and evidence ids keep their given order rather than being sorted.
TEST(ChatAnswerJson, KeysInDeclarationOrder) {
  ChatAnswer a{"Trả lời", {"b", "a"}, {}, true};
  EXPECT_EQ(to_json(a).dump(), R"({"answer":"Trả lời","evidenceIds":["b","a"],"followUps":[],"incomplete":true})");
}

// Only the six core fields are required. quote defaults to empty, live to false, video_mode to
// none and images to empty, and segment keys are read in camelCase.
TEST(ChatRequestReader, StrictFields) {
  json segment_json = {{"id", "a"},      {"timestamp", "t"}, {"startedAt", 1}, {"audioSource", "microphone"},
                       {"rawText", "r"}, {"cleanText", "c"}};
  json request = {{"title", "T"},      {"summary", ""},    {"transcript", ""}, {"segments", {segment_json}},
                  {"history", json::array()}, {"question", "Q"}};
  auto read = record::read<ChatRequest>(request);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->quote, "");
  EXPECT_FALSE(read->live);
  EXPECT_FALSE(read->video_mode);
  EXPECT_TRUE(read->images.empty());
  EXPECT_EQ(read->segments.at(0).clean_text, "c");

  // Type errors name the expected type or record. Null is refused for a string field, unlike
  // videoMode, where null means no mode.
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string error;
  } cases[] = {
      {"missing question", [](json& r) { r.erase("question"); }, "missing field `question`"},
      {"null quote", [](json& r) { r["quote"] = nullptr; }, "invalid type: null, expected a string"},
      {"segment without cleanText", [](json& r) { r["segments"][0].erase("cleanText"); }, "missing field `cleanText`"},
      {"turn with a number", [](json& r) { r["history"] = {{{"role", 1}, {"content", "x"}}}; },
       "invalid type: integer, expected a string"},
      {"not a record", [](json& r) { r = "x"; }, "invalid type: string, expected struct ChatRequest"},
      {"turn not a record", [](json& r) { r["history"] = {true}; }, "invalid type: boolean, expected struct ChatTurn"},
  };
  for (const auto& c : cases) {
    json r = request;
    c.change(r);
    auto refused = record::read<ChatRequest>(r);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
  }
  json video = request;
  video["videoMode"] = nullptr;
  EXPECT_FALSE(record::read<ChatRequest>(video)->video_mode);
  video["videoMode"] = "flexible";
  EXPECT_EQ(record::read<ChatRequest>(video)->video_mode, "flexible");
}

// commands() exposes one command. The router checks the request, down to each segment's fields,
// before anything runs, and it also needs the onProgress channel argument.
TEST(ChatCommand, ARefusedRequestFailsBeforeTheCommandRuns) {
  auto table = commands();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].name, "ask_note");
  shell::Call call;
  call.command = "ask_note";
  call.payload = {{"request", {{"title", "T"}, {"summary", ""}, {"transcript", ""}, {"segments", json::array()},
                               {"history", json::array()}}},
                  {"onProgress", "__CHANNEL__:7"}};
  EXPECT_EQ(shell::Router::decode(table[0], call).error(),
            "invalid args `request` for command `ask_note`: missing field `question`");
  call.payload["request"]["question"] = "Q";
  call.payload["request"]["segments"] = {{{"id", "a"}}};
  EXPECT_EQ(shell::Router::decode(table[0], call).error(),
            "invalid args `request` for command `ask_note`: missing field `timestamp`");
  call.payload["request"]["segments"] = json::array();
  EXPECT_TRUE(shell::Router::decode(table[0], call).ok());
  call.payload.erase("onProgress");
  EXPECT_FALSE(shell::Router::decode(table[0], call).ok());
}

// Video mode takes precedence over live, and each mode has its own feature name and token cap.
TEST(ChatModes, ByRequest) {
  ChatRequest r = note_request();
  EXPECT_EQ(mode_for(r).feature, "note_chat");
  EXPECT_EQ(mode_for(r).max_tokens, 1800u);
  r.live = true;
  EXPECT_EQ(mode_for(r).feature, "live_chat");
  EXPECT_EQ(mode_for(r).max_tokens, 900u);
  r.video_mode = "flexible";
  EXPECT_EQ(mode_for(r).feature, "watch_chat");
  EXPECT_EQ(mode_for(r).max_tokens, 1200u);
}

// ---- the driver against the backend stand-in ----------------------------------------------------

using standins::Reply;
using standins::sse_events;

// Sends one SSE event with the text and an optional finish reason. done false ends the stream
// without its final done marker.
Reply streamed(const std::string& text, std::optional<std::string> finish, bool done = true) {
  json event = {{"content", text}};
  if (finish) event["finish_reason"] = *finish;
  return Reply::event_stream({sse_events({event}, done)});
}

class ChatDriver : public test::AiDriverTest {
 protected:
  // Empties items_ first, so each call's items are its own. The sink appends under m_ while the
  // task runs.
  Result<ChatAnswer> ask(ChatRequest request) {
    items_.clear();
    AnswerSink sink = [this](const ChatAnswer& item) {
      std::lock_guard lock(m_);
      items_.push_back(item);
    };
    return test::run_task(ask_note(std::move(request), std::move(sink)));
  }
  std::mutex m_;
  std::vector<ChatAnswer> items_;
};

// Each pass that ends with finish reason "length" asks again with continuation_input built from
// the raw text so far, marks included, and the new pass rewrites the unfinished paragraph. The
// third pass also stops for length, yet no fourth request is made and the answer stays incomplete.
TEST_F(ChatDriver, ThreeLengthPassesMakeThreeRequestsAndStayIncomplete) {
  backend_.queue_reply(test::kAiPath, streamed("Đoạn một [[s1]].\n\nĐoạn hai dở", "length"));
  backend_.queue_reply(test::kAiPath, streamed("Đoạn hai đầy đủ.\n\nĐoạn ba dở", "length"));
  backend_.queue_reply(test::kAiPath, streamed("Đoạn ba xong [[s2]].\n[[next]]\nHỏi tiếp?", "length"));
  ChatRequest request = note_request();
  request.images = {"data:image/png;base64,AAAA"};
  auto answer = ask(request);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->answer, "Đoạn một.\n\nĐoạn hai đầy đủ.\n\nĐoạn ba xong.");
  EXPECT_EQ(answer->evidence_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(answer->follow_ups, std::vector<std::string>{"Hỏi tiếp?"});
  EXPECT_TRUE(answer->incomplete);

  auto bodies = ai_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  auto first_input = *chat_input(note_request_with_images());
  // Continuations resend the same system prompt, feature, token cap and images; only the user
  // input changes.
  for (const auto& body : bodies) {
    EXPECT_EQ(body["system"], std::string(prompts::kChatNote) + "\n" + account::kAiRule);
    EXPECT_EQ(body["feature"], "note_chat");
    EXPECT_EQ(body["max_tokens"], 1800);
    EXPECT_EQ(body["images"], json::array({"data:image/png;base64,AAAA"}));
    EXPECT_EQ(body["stream"], true);
  }
  EXPECT_EQ(bodies[0]["user"], first_input);
  EXPECT_EQ(bodies[1]["user"], *continuation_input(first_input, "Đoạn một [[s1]].\n\nĐoạn hai dở"));
  EXPECT_EQ(bodies[2]["user"],
            *continuation_input(first_input, "Đoạn một [[s1]].\n\nĐoạn hai đầy đủ.\n\nĐoạn ba dở"));

  ASSERT_FALSE(items_.empty());
  EXPECT_EQ(items_.back(), *answer);
  // Every item streamed before the result is marked incomplete.
  for (std::size_t i = 0; i + 1 < items_.size(); ++i) EXPECT_TRUE(items_[i].incomplete);
}

// A failed second pass is not an error. The first pass's text, unfinished paragraph included, is
// returned and marked incomplete.
TEST_F(ChatDriver, AFailedContinuationKeepsTheEarlierAnswer) {
  backend_.queue_reply(test::kAiPath, streamed("Một.\n\nHai dở", "length"));
  backend_.queue_reply(test::kAiPath, Reply::json_body(503, json::object()));
  auto answer = ask(note_request());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->answer, "Một.\n\nHai dở");
  EXPECT_TRUE(answer->incomplete);
  EXPECT_EQ(backend_.count(test::kAiPath), 2u);
}

TEST_F(ChatDriver, BrokenStreams) {
  // Broken off after some text: continued like an answer cut for length.
  Reply cut = Reply::event_stream({sse_events({json{{"content", "Phần đầu.\n\nPhần sau dở"}}}, false), "data: {\"con"});
  cut.cut = true;
  backend_.queue_reply(test::kAiPath, cut);
  backend_.queue_reply(test::kAiPath, streamed("Phần sau đủ.", "stop"));
  auto answer = ask(note_request());
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The continued pass ends with stop, so the joined answer is complete.
  EXPECT_EQ(answer->answer, "Phần đầu.\n\nPhần sau đủ.");
  EXPECT_FALSE(answer->incomplete);
  EXPECT_EQ(backend_.count(test::kAiPath), 2u);

  // Broken off before any text: the reader's text.
  Reply early = Reply::event_stream({"data: {\"con"});
  early.cut = true;
  backend_.queue_reply(test::kAiPath, early);
  EXPECT_EQ(ask(note_request()).error(), "Mất kết nối khi AI đang trả lời");
  // Ended without "[DONE]": continued as well.
  backend_.queue_reply(test::kAiPath, streamed("Một.\n\nHai", "stop", false));
  backend_.queue_reply(test::kAiPath, streamed("Hai xong.", "stop"));
  EXPECT_EQ(ask(note_request())->answer, "Một.\n\nHai xong.");
  // Only marks: the blank-answer text.
  backend_.queue_reply(test::kAiPath, streamed("[[s1]] [[s2]]", "stop"));
  EXPECT_EQ(ask(note_request()).error(), kBlankAnswer);
  // Only white space: the transport's text.
  backend_.queue_reply(test::kAiPath, streamed("\u3000 \n", "stop"));
  EXPECT_EQ(ask(note_request()).error(), account::kNoContent);
  // Refused requests: the transport's texts.
  backend_.queue_reply(test::kAiPath, Reply::json_body(402, json::object()));
  EXPECT_EQ(ask(note_request()).error(), account::kOutOfMinutes);
  backend_.queue_reply(test::kAiPath, Reply::text(200, "application/json", "{}"));
  EXPECT_EQ(ask(note_request()).error(), account::kNoStreaming);
}

// A mark split across two events resolves once joined, and the last sink item equals the returned
// result.
TEST_F(ChatDriver, TheFinalItemIsTheResult) {
  backend_.queue_reply(test::kAiPath, Reply::event_stream({sse_events({json{{"content", "[[s"}},
                                                                        json{{"content", "1]] Trả lời."}},
                                                                        json{{"finish_reason", "stop"}}})}));
  auto answer = ask(note_request());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->answer, "Trả lời.");
  ASSERT_FALSE(items_.empty());
  EXPECT_EQ(items_.back(), *answer);
  EXPECT_EQ(to_json(items_.back()).dump(), R"({"answer":"Trả lời.","evidenceIds":["a"],"followUps":[],"incomplete":false})");
}

// Live and video requests pick their own prompts, features and caps. A bad mode is refused with no
// request sent and nothing given to the sink.
TEST_F(ChatDriver, ModesAndRefusalsBeforeAnyRequest) {
  ChatRequest live = note_request();
  live.live = true;
  backend_.queue_reply(test::kAiPath, streamed("Ngắn gọn.", "stop"));
  ASSERT_TRUE(ask(live).ok());
  ChatRequest video = live;
  video.video_mode = "flexible";
  backend_.queue_reply(test::kAiPath, streamed("Video.", "stop"));
  ASSERT_TRUE(ask(video).ok());
  auto bodies = ai_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["system"], prompts::chat_live_system() + "\n" + account::kAiRule);
  EXPECT_EQ(bodies[0]["feature"], "live_chat");
  EXPECT_EQ(bodies[0]["max_tokens"], 900);
  EXPECT_EQ(bodies[1]["system"], std::string(prompts::kChatVideo) + "\n" + account::kAiRule);
  EXPECT_EQ(bodies[1]["feature"], "watch_chat");
  EXPECT_EQ(bodies[1]["max_tokens"], 1200);

  video.video_mode = "strict";
  EXPECT_EQ(ask(video).error(), kBadMode);
  EXPECT_EQ(backend_.count(test::kAiPath), 2u);
  EXPECT_TRUE(items_.empty());
}

// After the answer, one han_repair request carries the Han sentences of both the answer and the
// follow-ups. The evidence id containing Han is neither sent nor changed, and the follow-up
// without Han stays as it was.
TEST_F(ChatDriver, HanInTheAnswerAndFollowUpsIsRepairedInOneRequest) {
  ChatRequest request = note_request();
  request.segments[0].id = "đoạn-会";
  backend_.queue_reply(test::kAiPath, streamed("Kết quả 会议 tốt [[s1]]. Xong.\n[[next]]\nHỏi 中文 gì?\nHỏi khác?", "stop"));
  backend_.queue_reply(test::kAiPath,
                       Reply::json_body(200, json{{"content", R"({"sentences":["Kết quả cuộc họp tốt.","Hỏi tiếng gì?"]})"}}));
  auto answer = ask(request);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->answer, "Kết quả cuộc họp tốt. Xong.");
  EXPECT_EQ(answer->follow_ups, (std::vector<std::string>{"Hỏi tiếng gì?", "Hỏi khác?"}));
  EXPECT_EQ(answer->evidence_ids, std::vector<std::string>{"đoạn-会"});
  auto bodies = ai_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["feature"], "han_repair");
  EXPECT_EQ(bodies[1]["user"], R"({"sentences":["Kết quả 会议 tốt.","Hỏi 中文 gì?"]})");
  EXPECT_EQ(items_.back(), *answer);

  // A repair of the wrong count leaves the texts.
  backend_.queue_reply(test::kAiPath, streamed("Có 会议.", "stop"));
  backend_.queue_reply(test::kAiPath, Reply::json_body(200, json{{"content", R"({"sentences":["a","b"]})"}}));
  EXPECT_EQ(ask(note_request())->answer, "Có 会议.");
  // A failed repair too.
  backend_.queue_reply(test::kAiPath, streamed("Có 会议.", "stop"));
  backend_.queue_reply(test::kAiPath, Reply::json_body(503, json::object()));
  EXPECT_EQ(ask(note_request())->answer, "Có 会议.");
  // A question asking for Chinese: no repair request.
  ChatRequest chinese = note_request();
  chinese.question = "Dịch sang Tiếng Trung giúp tôi";
  backend_.queue_reply(test::kAiPath, streamed("会议", "stop"));
  // Counting before asking shows that only the chat request was sent.
  std::size_t before = backend_.count(test::kAiPath);
  EXPECT_EQ(ask(chinese)->answer, "会议");
  EXPECT_EQ(backend_.count(test::kAiPath), before + 1);
}

}  // namespace
}  // namespace quorvane::note_chat
