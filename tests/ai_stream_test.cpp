/*
 * Tests the server-sent event decoder, the UTF-8 check and the answer that collects the streamed
 * text. The read helper feeds pieces in order, as the network would deliver them, and keeps the
 * events received before the first failure. The split tests compare each piecewise result against
 * the whole-stream result. The StreamAnswer tests then pass the decoded data values to accept, one
 * at a time.
 */
#include "src/ai_stream.hpp"

#include <gtest/gtest.h>

#include "shell/json.hpp"

namespace quorvane::ai_stream {
namespace {

// error is set only when a push fails; events then holds what came before that push.
struct Read {
  std::vector<std::string> events;
  std::optional<std::string> error;
};

// Feeds the pieces in order, collecting events until the first failure.
Read read(const std::vector<std::string_view>& pieces) {
  SseDecoder decoder;
  Read out;
  for (auto piece : pieces) {
    auto events = decoder.push(piece);
    if (!events) {
      out.error = events.error();
      return out;
    }
    out.events.insert(out.events.end(), events->begin(), events->end());
  }
  return out;
}

// The whole stream arrives as a single piece.
Read read(std::string_view whole) { return read(std::vector<std::string_view>{whole}); }

// A recorded answer with a multi-byte text, CR LF line ends, a comment, an event name and a
// two-line event.
const std::string kRecorded =
    ": keep-alive\r\n"
    "event: message\r\n"
    "data: {\"content\":\"Cuộc họp \"}\r\n\r\n"
    "data:{\"content\":\"đã \"}\n\n"
    "data: {\"content\":\n"
    "data: \"chốt 🎯\", \"finish_reason\": \"stop\"}\n\n"
    "data: [DONE]\n\n";

// accept returns true when the text grew and false for the end mark, which also sets done.
TEST(SseDecoder, OneChunkWithThreeEventsGivesTheTextAndTheEndMark) {
  auto r = read("data: {\"content\":\"Xin\"}\n\ndata: {\"content\":\" chào\"}\n\ndata: [DONE]\n\n");
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.events.size(), 3u);
  StreamAnswer answer;
  EXPECT_TRUE(*answer.accept(r.events[0]));
  EXPECT_TRUE(*answer.accept(r.events[1]));
  EXPECT_FALSE(*answer.accept(r.events[2]));
  EXPECT_TRUE(answer.done);
  EXPECT_EQ(answer.text, "Xin chào");
}

// The whole stream gives four events: the comment and event-name lines add none, and the two data
// lines of one event are joined with "\n".
TEST(SseDecoder, EverySplitOfARecordedStreamGivesTheSameEvents) {
  auto whole = read(kRecorded);
  ASSERT_FALSE(whole.error);
  ASSERT_EQ(whole.events.size(), 4u);
  std::string_view bytes = kRecorded;
  // Every cut from 0 to the full size is tried, including an empty first or last piece, so cuts
  // fall inside CR LF pairs and inside multi-byte characters.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    auto split = read({bytes.substr(0, cut), bytes.substr(cut)});
    ASSERT_FALSE(split.error) << "cut at " << cut;
    EXPECT_EQ(split.events, whole.events) << "cut at " << cut;
  }
  std::vector<std::string_view> bytewise;
  // A byte at a time is the extreme split: each piece ends before any line is complete.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytewise.push_back(bytes.substr(i, 1));
  EXPECT_EQ(read(bytewise).events, whole.events);

  StreamAnswer answer;
  for (const auto& event : whole.events) ASSERT_TRUE(answer.accept(event).ok());
  EXPECT_EQ(answer.text, "Cuộc họp đã chốt 🎯");
  EXPECT_EQ(answer.finish_reason, "stop");
  EXPECT_TRUE(answer.done);
}

// By this table, only LF ends a line, CRs just before it are dropped, and one space after "data:"
// is removed. Lines that are not "data:" lines, including "data" with no colon, add no event, and
// an event is emitted only at a blank line.
TEST(SseDecoder, LineEndsAndDataValues) {
  struct Case {
    std::string bytes;
    std::vector<std::string> events;
  } cases[] = {
      {"data: a\r\n\r\n", {"a"}},
      {"data: a\r\r\r\n\n", {"a"}},
      {"data: a\rb\n\n", {"a\rb"}},  // a CR inside the line stays
      {"data: a\r\r", {}},            // CR alone ends nothing
      {"data:a\n\n", {"a"}},
      {"data: a\n\n", {"a"}},
      {"data:  a\n\n", {" a"}},
      {"data:\n\n", {""}},
      {"data: \n\n", {""}},
      {"data: {\"content\":\ndata: \"x\"}\n\n", {"{\"content\":\n\"x\"}"}},
      {"\n\n: comment\nevent: message\nid: 4\nretry: 10\ndata\n\n", {}},
      {"data: [DONE]\n", {}},  // no blank line after it: never completed
  };
  for (const auto& c : cases) {
    auto r = read(c.bytes);
    ASSERT_FALSE(r.error) << c.bytes;
    EXPECT_EQ(r.events, c.events) << c.bytes;
  }
}

TEST(SseDecoder, InvalidUtf8LineFailsButASplitCharacterDoesNot) {
  // One invalid line makes the whole push fail with kStreamInvalid.
  EXPECT_EQ(read("data: {\"content\":\"\xff\"}\n\n").error, kStreamInvalid);
  EXPECT_EQ(read("data: \xed\xa0\x80\n\n").error, kStreamInvalid);  // a surrogate
  EXPECT_EQ(read("data: \xc0\xaf\n\n").error, kStreamInvalid);      // overlong
  // A cut at byte 7 splits the letter after its first byte. That piece alone is not valid UTF-8,
  // yet the push must succeed, because the check waits for a complete line.
  std::string ok = "data: ữ\n\n";
  EXPECT_EQ(read({std::string_view(ok).substr(0, 7), std::string_view(ok).substr(7)}).events,
            std::vector<std::string>{"ữ"});
}

TEST(Utf8, WellFormednessTable) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {std::string("nul \0 inside", 13), true},
      {"Tiếng Việt ữ 🎯", true},
      {"\xC2\x80", true},
      {"\xC1\xBF", false},  // overlong
      {"\xE0\xA0\x80", true},
      {"\xE0\x9F\xBF", false},  // overlong
      {"\xED\x9F\xBF", true},
      {"\xED\xA0\x80", false},  // surrogate
      {"\xF0\x90\x80\x80", true},
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xF4\x8F\xBF\xBF", true},
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE1\xBB", false},  // cut short
      {"abc\x80", false},
      {"abcdefgh\xC3", false},
  };
  // PrintToString shows the raw bytes of a failing case.
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(SseDecoder, PushEachStopsWhenTheOwnerStops) {
  SseDecoder decoder;
  std::vector<std::string> seen;
  auto until_done = [&](std::string_view data) {
    seen.emplace_back(data);
    return data != kDoneMark;
  };
  // When the callback returns false, push_each stops after "[DONE]": "b" is never seen, and the
  // push still succeeds.
  ASSERT_TRUE(decoder.push_each("data: a\n\ndata: [DONE]\n\ndata: b\n\n", until_done).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", kDoneMark}));
}

// A line without a newline is held up to exactly kMaxBuffered bytes. One more byte, whether in a
// later push or in a single oversized push, fails with kStreamTooLarge.
TEST(SseDecoder, BuffersAMillionBytesWithoutALineFeedAndNoMore) {
  SseDecoder decoder;
  std::string line(kMaxBuffered, 'x');
  auto events = decoder.push(line);
  ASSERT_TRUE(events.ok());
  EXPECT_TRUE(events->empty());
  EXPECT_EQ(decoder.buffered(), kMaxBuffered);
  auto over = decoder.push("y");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), kStreamTooLarge);

  SseDecoder fresh;
  EXPECT_EQ(fresh.push(std::string(kMaxBuffered + 1, 'x')).error(), kStreamTooLarge);
}

// Only the exact "[DONE]" is the end mark. Any "error" member, even null, fails with kStreamLost
// and leaves text empty. Valid JSON with no string content is accepted but adds nothing, and
// whitespace around the object is allowed.
TEST(StreamAnswer, AcceptTable) {
  struct Case {
    std::string data;
    std::optional<std::string> error;
    bool grew;
  } cases[] = {
      {"[DONE]", std::nullopt, false},
      {" [DONE]", kStreamInvalid, false},
      {"", kStreamInvalid, false},
      {"not json", kStreamInvalid, false},
      {"{\"error\":null}", kStreamLost, false},
      {"{\"error\":\"x\",\"content\":\"y\"}", kStreamLost, false},
      {"{\"content\":\"\"}", std::nullopt, false},
      {"{\"content\":5}", std::nullopt, false},
      {"[1,2]", std::nullopt, false},
      {"\"text\"", std::nullopt, false},
      {" {\"content\":\"a\"} ", std::nullopt, true},
  };
  for (const auto& c : cases) {
    StreamAnswer answer;
    auto grew = answer.accept(c.data);
    if (c.error) {
      ASSERT_FALSE(grew.ok()) << c.data;
      EXPECT_EQ(grew.error(), *c.error) << c.data;
      EXPECT_EQ(answer.text, "");
    } else {
      ASSERT_TRUE(grew.ok()) << c.data;
      EXPECT_EQ(*grew, c.grew) << c.data;
    }
  }
}

// finish_reason changes only on a string value, so null leaves "stop" in place and "length"
// replaces it. done stays false without the end mark.
TEST(StreamAnswer, FinishReasonKeepsTheLastTextValue) {
  StreamAnswer answer;
  ASSERT_TRUE(answer.accept(R"({"content":"a","finish_reason":"stop"})").ok());
  ASSERT_TRUE(answer.accept(R"({"content":"b","finish_reason":null})").ok());
  EXPECT_EQ(answer.finish_reason, "stop");
  ASSERT_TRUE(answer.accept(R"({"finish_reason":"length"})").ok());
  EXPECT_EQ(answer.finish_reason, "length");
  EXPECT_EQ(answer.text, "ab");
  EXPECT_FALSE(answer.done);
}

}  // namespace
}  // namespace quorvane::ai_stream
