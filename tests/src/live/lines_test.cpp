// The speech service's answers turned into words and lines, one scripted exchange per row: tokens as
// the service sends them (translations without times), the moment each message arrives, the quiet
// turns between messages, and the end of the stream.
#include "src/live/lines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane::live_hear {
namespace {

using namespace std::chrono_literals;

// Builds a transcription token with times in milliseconds from the stream's start. Confidence is
// fixed at 0.9, so no row depends on it. In the words list, a token's times come back shifted by
// the row's base times 1000: with base 12.5, a token from 200 to 600 ms becomes 12700 and 13100.
json spoken(const std::string& text, double start_ms, double end_ms, const char* language, bool final = true) {
  return {{"text", text}, {"start_ms", start_ms}, {"end_ms", end_ms}, {"language", language},
          {"is_final", final}, {"confidence", 0.9}};
}
// Translation tokens carry no times and no confidence.
json translated(const std::string& text, bool final = true) {
  // The language is always "vi", and "translation_status" is what marks these as translations
  // rather than spoken words.
  return {{"text", text}, {"is_final", final}, {"translation_status", "translation"}, {"language", "vi"}};
}
// A final token carrying only text. The rows use "<fin>" and "<end>" as markers that close the
// spoken words gathered so far into a sentence. The markers never show up in the words list.
json marker(const char* text) { return {{"text", text}, {"is_final", true}}; }
// Wraps tokens under "tokens". An empty vector gives an empty token list, which the rows use as a
// message that only moves time forward.
json message(std::vector<json> tokens) { return {{"tokens", tokens}}; }

// The expected form of a made line, with times in seconds on the video's time line. With base 0, a
// spoken token from 0 to 500 ms gives start 0 and end 0.5.
json line(double start, double end, const std::string& source, const std::string& translation) {
  return {{"start", start}, {"end", end}, {"source", source}, {"translation", translation}};
}

// One scripted event: a message taken, a quiet turn, or the end of the stream, each at a time
// offset.
struct Step {
  // Take feeds a message to Lines::take. Turn calls settle(false) and End calls settle(true).
  enum Kind { Take, Turn, End } kind;
  json message;
  double at = 0;          // seconds after the first step
  // -1 skips the check. Any other value must equal the size of ready right after this step.
  int ready_after = -1;   // lines made so far, when the row checks it here
};
Step take(json m, double at = 0, int ready_after = -1) { return {Step::Take, std::move(m), at, ready_after}; }
// Carries no message, because settle receives none.
Step turn(double at, int ready_after = -1) { return {Step::Turn, nullptr, at, ready_after}; }  // a quiet 300 ms turn
// Leaves ready_after at -1, so the end step itself never checks the count.
Step end(double at = 0) { return {Step::End, nullptr, at}; }

// One scripted exchange and everything that should remain afterwards.
struct Row {
  const char* name;
  // Seconds added to every time: as seconds to lines and the interim start, and times 1000 to
  // words.
  double base;
  std::vector<Step> steps;
  json ready;                          // every line made, in order
  std::vector<std::string> sentences;  // still waiting at the end
  // The expected interim start in seconds. With base 1 and the earliest non-final token starting
  // at 300 ms, it is 1.3. nullopt means no interim start is expected.
  std::optional<double> interim;
  std::optional<json> words;           // checked when given
};

// Every row runs the same driver loop below, so a new case only needs a new entry in this table.
TEST(Lines, Exchanges) {
  const std::vector<Row> rows = {
      {"an end marker closes the spoken words into a sentence",
       0,
       {take(message({spoken("Hello", 0, 400, "en"), spoken(" world", 400, 900, "en")})),
        take(message({marker("<fin>")}))},
       json::array(),
       {"Hello world"},
       std::nullopt,
       json::array({json::array({"Hello", 0.0, 400.0, nullptr, "en", 0}),
                    json::array({" world", 400.0, 900.0, nullptr, "en", 0})})},
      {"pieces of a word join with no separator added",
       0,
       {take(message({spoken("Wor", 0, 100, "en"), spoken("ld", 100, 200, "en"), spoken(" again", 200, 500, "en")})),
        take(message({marker("<end>")}))},
       json::array(),
       {"World again"},
       std::nullopt,
       json::array({json::array({"Wor", 0.0, 100.0, nullptr, "en", 0}),
                    json::array({"ld", 100.0, 200.0, nullptr, "en", 0}),
                    json::array({" again", 200.0, 500.0, nullptr, "en", 0})})},
      {"mostly Vietnamese speech is a line at once, its own translation",
       0,
       {take(message({spoken("Xin", 0, 200, "vi"), spoken(" chào", 200, 400, "vi"), spoken(" các", 400, 600, "vi"),
                      spoken(" bạn", 600, 800, "en"), spoken(" nhé", 800, 1000, "en"), marker("<end>")}),
             0, 1)},
       json::array({line(0, 1.0, "Xin chào các bạn nhé", "Xin chào các bạn nhé")}),
       {},
       std::nullopt},
      {"two Vietnamese words of five wait for a translation",
       0,
       {take(message({spoken("Xin", 0, 200, "vi"), spoken(" chào", 200, 400, "vi"), spoken(" the", 400, 600, "en"),
                      spoken(" team", 600, 800, "en"), spoken(" now", 800, 1000, "en"), marker("<end>")}))},
       json::array(),
       {"Xin chào the team now"},
       std::nullopt},
      {"a translation ending in a full stop makes the line at once",
       0,
       {take(message({spoken("Hello.", 0, 500, "en"), marker("<fin>")})),
        take(message({translated("Xin chào.")}), 0.2, 1)},
       json::array({line(0, 0.5, "Hello.", "Xin chào.")}),
       {},
       std::nullopt},
      {"without a full stop it waits 1.2 s, seen on a quiet turn",
       0,
       {take(message({spoken("Hello", 0, 500, "en"), marker("<fin>")})),
        take(message({translated("Xin chào")}), 1.0, 0), turn(2.1, 0), turn(2.3, 1)},
       json::array({line(0, 0.5, "Hello", "Xin chào")}),
       {},
       std::nullopt},
      {"without a full stop it waits 1.2 s, seen on the next message",
       0,
       {take(message({spoken("Hello", 0, 500, "en"), marker("<fin>")})),
        take(message({translated("Xin chào")}), 0, 0), take(message({}), 1.1, 0), take(message({}), 1.3, 1)},
       json::array({line(0, 0.5, "Hello", "Xin chào")}),
       {},
       std::nullopt},
      {"an ellipsis and a full-width exclamation mark end sentences",
       0,
       {take(message({spoken("Wait", 0, 300, "en"), marker("<fin>")})),
        take(message({translated("Chờ đã…")}), 0.1, 1),
        take(message({spoken("Hi", 400, 600, "zh"), marker("<fin>")}), 0.2, 1),
        take(message({translated("Chào！")}), 0.3, 2)},
       json::array({line(0, 0.3, "Wait", "Chờ đã…"), line(0.4, 0.6, "Hi", "Chào！")}),
       {},
       std::nullopt},
      {"a translation still growing keeps its sentence until the end",
       0,
       {take(message({spoken("Hello.", 0, 500, "en"), marker("<fin>")})),
        take(message({translated("Xin chào."), translated(" các", false)}), 0.1, 0), turn(3.0, 0), end(3.1)},
       json::array({line(0, 0.5, "Hello.", "Xin chào.")}),
       {},
       std::nullopt},
      {"translation arriving closes the pending spoken words first",
       0,
       {take(message({spoken("Hello.", 0, 500, "en")})), take(message({translated("Xin chào.")}), 0.1, 1)},
       json::array({line(0, 0.5, "Hello.", "Xin chào.")}),
       {},
       std::nullopt},
      {"at the end the first of two sentences takes all the translation",
       0,
       {take(message({spoken("A.", 0, 300, "en"), marker("<fin>")})),
        take(message({spoken("B.", 300, 600, "en"), marker("<fin>")})),
        take(message({translated("Một"), translated(" hai")}), 0.1, 0), end(0.2)},
       json::array({line(0, 0.3, "A.", "Một hai")}),
       {},
       std::nullopt},
      {"at the end a sentence without translation makes no line",
       0,
       {take(message({spoken("Hello", 0, 500, "en")})), end(0.1)},
       json::array(),
       {},
       std::nullopt},
      {"the base moves words and lines onto the video's time line",
       12.5,
       {take(message({spoken("Xin", 200, 600, "vi"), marker("<end>")}))},
       json::array({line(12.7, 13.1, "Xin", "Xin")}),
       {},
       std::nullopt,
       json::array({json::array({"Xin", 12700.0, 13100.0, nullptr, "vi", 0})})},
      {"the earliest non-final spoken token is the interim start",
       1,
       {take(message({spoken("a", 500, 700, "en", false), spoken("b", 300, 400, "en", false)}))},
       json::array(),
       {},
       1.3},
      {"a message with only translations keeps the interim start",
       1,
       {take(message({spoken("a", 500, 700, "en", false)})), take(message({translated("x", false)}))},
       json::array(),
       {},
       1.5},
      {"a final word clears the interim start",
       1,
       {take(message({spoken("a", 500, 700, "en", false)})), take(message({spoken("a", 500, 700, "en")}))},
       json::array(),
       {},
       std::nullopt},
      {"an end marker alone clears the interim start",
       0,
       {take(message({spoken("a", 500, 700, "en", false)})), take(message({marker("<end>")}))},
       json::array(),
       {},
       std::nullopt},
      {"ill-typed fields take their defaults, other members are ignored",
       0,
       {take(json{{"tokens",
                   {{{"text", "Hi"}, {"is_final", true}, {"start_ms", "100"}, {"end_ms", nullptr},
                     {"speaker", {{"id", 2}}}, {"language", 7}, {"confidence", "high"}, {"extra", {1, 2}}},
                    {{"text", 5}, {"is_final", true}, {"start_ms", 10}},
                    {{"text", ""}, {"is_final", true}},
                    {{"text", "x"}, {"is_final", "true"}, {"start_ms", 250}}}},
                  {"finished", "no"},
                  {"unknown", {{"a", 1}}}})},
       json::array(),
       {},
       0.25,
       json::array({json::array({"Hi", 0.0, 0.0, {{"id", 2}}, 7, 0})})},
      {"messages without a token list change nothing",
       0,
       {take(json{{"tokens", {{"text", "x"}, {"is_final", true}}}}), take(json::array({1, 2})), take(json("text")),
        take(json{{"finished", true}})},
       json::array(),
       {},
       std::nullopt,
       json::array()},
  };

  // Each row gets a fresh Lines, so no sentence, word or pending translation carries over from the
  // row before.
  for (const Row& row : rows) {
    // Tags every failure with the row's name, because all rows share one test.
    SCOPED_TRACE(row.name);
    Lines lines;
    // All step times are offsets from this one instant, so waits such as the 1.2 s translation
    // delay are tested without sleeping. For example, a translation at 1.0 followed by a turn at
    // 2.1 is only 1.1 s later and makes no line; a turn at 2.3 is 1.3 s later and makes it.
    const auto t0 = Clock::now();
    std::size_t index = 0;
    for (const Step& step : row.steps) {
      // The cast is needed because a double-based duration does not convert implicitly to the
      // clock's integer duration.
      const auto now = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.at));
      switch (step.kind) {
        // Only a taken message carries the row's base. The settle calls work from the time alone.
        case Step::Take: lines.take(step.message, row.base, now); break;
        // A quiet turn may finish translations whose wait has run out, but it does not force out
        // the sentences still pending.
        case Step::Turn: lines.settle(false, now); break;
        // The end settles whatever can be settled. As the rows show, a sentence with no
        // translation is then dropped without making a line.
        case Step::End: lines.settle(true, now); break;
      }
      // Checking the count after chosen steps shows when a line appears, not just that it appeared
      // by the end.
      if (step.ready_after >= 0) {
        // The index tells which step in the row had the wrong count.
        EXPECT_EQ(lines.ready.size(), static_cast<std::size_t>(step.ready_after)) << "after step " << index;
      }
      ++index;
    }
    // Compares every made line, in order, through its JSON form, so field names and times must
    // match exactly.
    EXPECT_EQ(json(lines.ready), row.ready);
    std::vector<std::string> waiting;
    // Only the text of each waiting sentence is compared. Its times and other fields go unchecked.
    for (const Sentence& s : lines.sentences) waiting.push_back(s.text);
    EXPECT_EQ(waiting, row.sentences);
    // Compared as an optional, so a leftover interim start fails a row that expects none.
    EXPECT_EQ(lines.interim_start, row.interim);
    // Rows that give no words leave the words list unchecked. A row that expects an empty list
    // passes json::array() instead.
    if (row.words) {
      EXPECT_EQ(json(lines.words), *row.words);
    }
  }
}

}  // namespace
}  // namespace quorvane::live_hear
