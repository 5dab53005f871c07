/*
 * Tests the server-sent-events decoder, the event reader built on it and the UTF-8 check.
 * SseDecoder::push takes byte chunks split anywhere and returns the data of each completed event,
 * failing with kStreamInvalid on a malformed UTF-8 line and kStreamTooLarge once more than
 * kMaxBuffered bytes wait. StreamAnswer::accept folds each event's data into text, finish_reason
 * and done, returning whether text grew. accept has a quick reading that may decline and a full
 * parser; table and generated tests hold accept, accept_quick and accept_parsed to the same
 * outcomes. The vector valid_utf8 is checked against valid_utf8_bytewise on random text.
 */
#include "src/ai/ai_stream.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/json.hpp"

namespace quorvane::ai_stream {
namespace {

// Events decoded before the first failure are kept alongside the error.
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

// The whole stream as one chunk.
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

// accept returns true for each content event that adds text and false for "[DONE]", which sets
// done: "Xin" plus " chào".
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

// Cuts run from 0 (empty first piece) to the full size (empty second piece), landing inside
// multi-byte characters, between CR and LF and inside the two-line event; the comment and
// event-name lines give nothing, so 4 events remain.
TEST(SseDecoder, EverySplitOfARecordedStreamGivesTheSameEvents) {
  auto whole = read(kRecorded);
  ASSERT_FALSE(whole.error);
  ASSERT_EQ(whole.events.size(), 4u);
  std::string_view bytes = kRecorded;
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    auto split = read({bytes.substr(0, cut), bytes.substr(cut)});
    ASSERT_FALSE(split.error) << "cut at " << cut;
    EXPECT_EQ(split.events, whole.events) << "cut at " << cut;
  }
  std::vector<std::string_view> bytewise;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytewise.push_back(bytes.substr(i, 1));
  EXPECT_EQ(read(bytewise).events, whole.events);

  StreamAnswer answer;
  for (const auto& event : whole.events) ASSERT_TRUE(answer.accept(event).ok());
  // Text accumulates over the three content events; the finish reason comes from the joined
  // two-line event.
  EXPECT_EQ(answer.text, "Cuộc họp đã chốt 🎯");
  EXPECT_EQ(answer.finish_reason, "stop");
  EXPECT_TRUE(answer.done);
}

// Only LF ends a line and CRs just before it are dropped, while one inside stays; one space after
// "data:" is removed and a second kept; data lines join with LF; comments, event, id, retry and a
// bare "data" give no event, and nothing is emitted before its blank line.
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

// "data: " is 6 bytes, so cutting at 7 leaves only the first byte of the 3-byte ữ in the first
// piece; the decoder must wait for the rest instead of failing.
TEST(SseDecoder, InvalidUtf8LineFailsButASplitCharacterDoesNot) {
  EXPECT_EQ(read("data: {\"content\":\"\xff\"}\n\n").error, kStreamInvalid);
  EXPECT_EQ(read("data: \xed\xa0\x80\n\n").error, kStreamInvalid);  // a surrogate
  EXPECT_EQ(read("data: \xc0\xaf\n\n").error, kStreamInvalid);      // overlong
  std::string ok = "data: ữ\n\n";
  EXPECT_EQ(read({std::string_view(ok).substr(0, 7), std::string_view(ok).substr(7)}).events,
            std::vector<std::string>{"ữ"});
}

// Each pair marks a boundary: smallest valid forms next to their overlong neighbours, the last
// code point before the surrogates, the last valid code point and one past it, and sequences cut
// short at the end, one after eight ASCII bytes.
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
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// push_each hands each event's data to the callback and stops once it returns false, so "b" after
// the end mark is never delivered and the call still succeeds.
TEST(SseDecoder, PushEachStopsWhenTheOwnerStops) {
  SseDecoder decoder;
  std::vector<std::string> seen;
  auto until_done = [&](std::string_view data) {
    seen.emplace_back(data);
    return data != kDoneMark;
  };
  ASSERT_TRUE(decoder.push_each("data: a\n\ndata: [DONE]\n\ndata: b\n\n", until_done).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", kDoneMark}));
}

// Exactly kMaxBuffered bytes with no line feed are held and buffered() reports them; one more byte
// fails, and a fresh decoder given kMaxBuffered + 1 bytes at once fails straight away.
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

// Data lines with no blank line between them are one event still being assembled: it is bounded
// like the unfinished tail, so a server that never ends an event cannot fill memory.
TEST(SseDecoder, AnEventThatNeverEndsFailsOnceItOutgrowsTheLimit) {
  SseDecoder decoder;
  // Each line is 6 + 4090 + 1 = 4097 bytes, so a chunk is 16388 bytes of data lines with no blank
  // line.
  const std::string line = "data: " + std::string(4090, 'z') + "\n";
  const std::string chunk = line + line + line + line;  // 16 KiB of one event
  std::size_t fed = 0;
  Result<std::vector<std::string>> pushed = std::vector<std::string>{};
  // The 4 * kMaxBuffered bound stops the loop if no limit is ever hit; the failure must come
  // within one chunk of the limit.
  while (pushed.ok() && fed < 4 * kMaxBuffered) {
    pushed = decoder.push(chunk);
    fed += chunk.size();
  }
  ASSERT_FALSE(pushed.ok()) << "still reading after " << fed << " bytes of one event";
  EXPECT_EQ(pushed.error(), kStreamTooLarge);
  EXPECT_LE(fed, kMaxBuffered + chunk.size());
  // Once failed the decoder stays failed: even the blank line that would end the event is refused.
  EXPECT_EQ(decoder.push("\n").error(), kStreamTooLarge);

  // Below the limit, a many-line event still comes out whole once its blank line arrives.
  SseDecoder fine;
  std::string event;
  for (int i = 0; i < 100; ++i) event += line;
  auto events = fine.push(event + "\n");
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  // 100 values of 4090 bytes joined by 99 line feeds: 409000 + 99 = 409099 bytes.
  EXPECT_EQ(events->front().size(), 100 * 4090 + 99);
}

// Only exact "[DONE]" is the end mark; empty or non-JSON data is kStreamInvalid; any "error" key,
// even null, is kStreamLost and adds no text; JSON without a string content is taken without
// growth; white space around the object is allowed.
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

// Only string values replace finish_reason: null leaves "stop", a content-less event changes it to
// "length", and done stays false without "[DONE]".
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

// The state an event leaves behind, to hold the two readings of `accept` to the same answers.
struct Outcome {
  bool ok;
  std::string error;
  bool grew;
  std::string text;
  std::optional<std::string> finish_reason;
  bool operator==(const Outcome&) const = default;
};

// Text and finish reason start non-empty, so appending, overwriting and leaving alone give
// different outcomes.
StreamAnswer started() {
  StreamAnswer answer;
  answer.text = "trước ";
  answer.finish_reason = "length";
  return answer;
}

// A failure records grew as false, and a success an empty error, so two outcomes compare only on
// what matters.
Outcome outcome(const StreamAnswer& answer, const Result<bool>& r) {
  return {r.ok(), r.ok() ? "" : r.error(), r.ok() && *r, answer.text, answer.finish_reason};
}

Outcome parsed(std::string_view data) {
  StreamAnswer answer = started();
  auto r = answer.accept_parsed(data);
  return outcome(answer, r);
}

Outcome accepted(std::string_view data) {
  StreamAnswer answer = started();
  auto r = answer.accept(data);
  return outcome(answer, r);
}

// Whether the quick reading took the event; when it did, it must agree with the parser, and when
// it did not, it must have left the answer untouched.
bool quick_agrees(std::string_view data, bool& taken) {
  StreamAnswer answer = started();
  auto quick = answer.accept_quick(data);
  taken = quick.has_value();
  if (!quick) return answer.text == started().text && answer.finish_reason == started().finish_reason;
  return outcome(answer, Result<bool>(*quick)) == parsed(data);
}

// The text column is what the parser appends after "trước "; e.g. the repeated key gives "b", so
// the last value wins.
TEST(StreamAnswer, QuickReadingTable) {
  struct Case {
    std::string data;
    bool quick;  // the quick reading takes it (otherwise the parser decides)
    std::string text;
  } cases[] = {
      {R"({"content":"Xin chào"})", true, "Xin chào"},
      {" \t\r\n{ \"content\" : \"a\" , \"finish_reason\" : \"stop\" }\n", true, "a"},
      {R"({"content":"","finish_reason":"stop"})", true, ""},
      {R"({"content":null,"finish_reason":null})", true, ""},
      {R"({"id":"x","index":0,"n":-12,"ok":true,"no":false,"content":"b"})", true, "b"},
      {R"({})", true, ""},
      {R"({"content":"q\"b\\s\/n\nr\rt\tb\bf\f"})", true, "q\"b\\s/n\nr\rt\tb\bf\f"},
      {R"({"content":"\u00e9\u1EEF\u0041"})", true, "éữA"},
      {R"({"content":"\ud83c\udfaf"})", true, "🎯"},
      {R"({"content":"\u0000"})", true, std::string(1, '\0')},
      {R"({"content":"🎯 Tiếng Việt dài hơn tám byte"})", true, "🎯 Tiếng Việt dài hơn tám byte"},
      // Declined: the parser decides these.
      {R"({"content":"\ud83c"})", false, ""},            // lone high surrogate
      {R"({"content":"\udfaf\ud83c"})", false, ""},      // pair in the wrong order
      {R"({"content":"\ud83c\u0041"})", false, ""},      // high half without its low half
      {R"({"content":"\x"})", false, ""},                 // unknown escape
      {R"({"content":"\u12g4"})", false, ""},             // bad hex digit
      {"{\"content\":\"a\tb\"}", false, ""},              // raw control character
      {"{\"content\":\"\xC3\"}", false, ""},              // cut character
      {"{\"content\":\"\xED\xA0\x80\"}", false, ""},      // encoded surrogate
      {R"({"content":"a","content":"b"})", false, "b"},  // repeated key: the last one counts
      {R"({"content":"a","content":5})", false, ""},
      {R"({"cont\u0065nt":"a"})", false, "a"},           // escaped key
      {R"({"error":null})", false, ""},
      {R"({"content":"a",})", false, ""},
      {R"({"content":"a"} x)", false, ""},
      {std::string("{\"content\":\"a\"}\0x", 17), false, "a"},
      {R"({"content":"a","n":1.5})", false, "a"},
      {R"({"content":"a","n":1e400})", false, ""},
      {R"({"content":"a","n":01})", false, ""},
      {R"({"content":"a","n":1234567890123456789012})", false, "a"},
      {R"({"content":"a","meta":{"k":1}})", false, "a"},
      {R"({"content":"a","list":[]})", false, "a"},
      {R"(["content"])", false, ""},
      {R"({"content":"a")", false, ""},
      {R"({"content":"a)", false, ""},
      {R"({"content":nul})", false, ""},
  };
  for (const auto& c : cases) {
    bool taken = false;
    EXPECT_TRUE(quick_agrees(c.data, taken)) << c.data;
    EXPECT_EQ(taken, c.quick) << c.data;
    // accept must match the parser on every row, whether the quick reading took it or not.
    EXPECT_EQ(accepted(c.data), parsed(c.data)) << c.data;
    if (parsed(c.data).ok) EXPECT_EQ(parsed(c.data).text, started().text + c.text) << c.data;
  }
}

// Events built from the pieces the quick reading looks at, right and subtly wrong, then sometimes
// cut or given a stray byte.
class EventMaker {
 public:
  explicit EventMaker(std::uint32_t seed) : random_(seed) {}

  std::string event() {
    std::string out = pick({"", " ", "\n", "\t\r "});
    out += "{";
    int members = below(4);
    for (int i = 0; i < members; ++i) {
      if (i) out += pick({",", " , ", ",\n"});
      out += pick({"\"content\"", "\"content\"", "\"finish_reason\"", "\"id\"", "\"error\"", "\"cont\\u0065nt\"",
                   "\"Content\"", "\"ключ\""});
      out += pick({":", " : "});
      out += value();
    }
    out += pick({"}", "}", "} ", "}\n", "},", ""});
    // In 1 of 12 events the text is cut at a random point; below(size) is always shorter than
    // size.
    if (below(12) == 0 && !out.empty()) out.resize(below(static_cast<int>(out.size())));
    // In 1 of 12 events any byte value 0 to 255 is inserted anywhere, including at the very end.
    if (below(12) == 0) out.insert(below(static_cast<int>(out.size()) + 1), 1, static_cast<char>(below(256)));
    return out;
  }

 private:
  std::string value() {
    switch (below(10)) {
      case 0: return pick({"null", "true", "false", "nul", "True"});
      case 1: return pick({"0", "-0", "42", "-7", "01", "1.5", "1e3", "1e400", "123456789012345", "1234567890123456789012", "-"});
      case 2: return pick({"[]", "{}", "[\"a\"]", "{\"content\":\"x\"}"});
      default: return string();
    }
  }

  std::string string() {
    std::string out = "\"";
    int pieces = below(12);
    for (int i = 0; i < pieces; ++i) {
      if (below(6) == 0) {
        out += pick({"\\ud83c", "\\udfaf", "\\uD83C\\u0041", "\\x", "\\u12g4", "\t", "\xC3", "\xED\xA0\x80",
                     "\xF4\x90\x80\x80", "\""});
      } else {
        out += pick({"a", "Xin chào ", "ữ", "🎯", "\\\"", "\\\\", "\\/", "\\n", "\\r", "\\t", "\\b", "\\f",
                     "\\u00e9", "\\u1EEF", "\\u0000", "\\ud83c\\udfaf", "\x7f", "12345678"});
      }
    }
    return out + "\"";
  }

  // Returns 0 to n - 1, and 0 for n <= 0, so callers never pass an empty range to the
  // distribution.
  int below(int n) { return n <= 0 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(random_); }

  std::string pick(std::initializer_list<const char*> options) {
    // Options are equally likely, so a listed twice entry such as "content" comes up twice as
    // often.
    return *(options.begin() + below(static_cast<int>(options.size())));
  }

  std::mt19937 random_;
};

// Each of the 20000 events is checked both ways; the bounds below require over 2500 taken, over
// 2500 declined and over 2000 refused by the parser.
TEST(StreamAnswer, QuickReadingAgreesWithTheParserOnGeneratedEvents) {
  EventMaker maker(20240611);
  int taken_count = 0, refused = 0;
  constexpr int kEvents = 20000;
  for (int i = 0; i < kEvents; ++i) {
    std::string data = maker.event();
    bool taken = false;
    ASSERT_TRUE(quick_agrees(data, taken)) << testing::PrintToString(data);
    ASSERT_EQ(accepted(data), parsed(data)) << testing::PrintToString(data);
    taken_count += taken;
    refused += !parsed(data).ok;
  }
  // Both sides of the choice are exercised, not just one.
  EXPECT_GT(taken_count, kEvents / 8);
  EXPECT_GT(kEvents - taken_count, kEvents / 8);
  EXPECT_GT(refused, kEvents / 10);
}

// Clean texts draw only the first five pieces, which are well-formed, and are never cut; the other
// half draw from all fifteen and in a quarter of cases are cut at a random length, so over 2000
// texts must come out invalid.
TEST(Utf8, VectorCheckAgreesWithTheBytewiseOneOnGeneratedText) {
  std::mt19937 random(7);
  const char* pieces[] = {"a", "abcdefgh", "ữ", "🎯", "é", "\xC3", "\x80", "\xED\xA0\x80", "\xE0\x9F\xBF",
                          "\xF4\x90\x80\x80", "\xF0\x8F\xBF\xBF", "\xC1\xBF", "\xF5", "\xFF", "\xEF\xBF\xBF"};
  int invalid = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    int length = std::uniform_int_distribution<int>(0, 120)(random);
    bool clean = random() % 2;  // half the texts use only well-formed pieces
    while (static_cast<int>(text.size()) < length)
      text += pieces[std::uniform_int_distribution<int>(0, clean ? 4 : 14)(random)];
    if (!clean && random() % 4 == 0) text.resize(random() % (text.size() + 1));
    bool expected = valid_utf8_bytewise(text);
    invalid += !expected;
    ASSERT_EQ(valid_utf8(text), expected) << testing::PrintToString(text);
  }
  EXPECT_GT(invalid, 2000);
}

}  // namespace
}  // namespace quorvane::ai_stream
