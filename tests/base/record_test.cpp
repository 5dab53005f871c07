/*
 * Checks record::read, which fills a struct from JSON using a field list given by a Describe
 * specialization. It accepts the object form by key or the array form by position, applies
 * defaults, ignores unknown keys and refuses bad input with fixed error texts. It also checks the
 * two writers, one ordered by declaration and one by sorted key.
 */
#include "base/record.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

struct Turn {
  std::string role;
  std::string content;
};

// A record with every kind of member the reader knows.
struct Request {
  std::string title;
  std::optional<std::string> mode;
  double start = 0;
  bool live = false;
  std::vector<std::string> images;
  std::vector<Turn> history;
  std::string quote = "none";
};

}  // namespace

// The name is what error texts show as "struct Turn". The tuple order is the order used for
// positions and for ordered output.
template <>
struct record::Describe<Turn> {
  static constexpr std::string_view name = "Turn";
  static constexpr auto fields() { return std::tuple{required("role", &Turn::role), required("content", &Turn::content)}; }
};

template <>
struct record::Describe<Request> {
  static constexpr std::string_view name = "Request";
  static constexpr auto fields() {
    // Required fields refuse a missing key. Defaulted ones keep the member's own initial value, as
    // quote keeps "none".
    return std::tuple{required("title", &Request::title),     defaulted("mode", &Request::mode),
                      required("start", &Request::start),     defaulted("live", &Request::live),
                      defaulted("images", &Request::images), required("history", &Request::history),
                      defaulted("quote", &Request::quote)};
  }
};

namespace {

// The history mixes an object element with a positional one, and the unknown key holds a nested
// value that must be skipped.
const json kFull = json::parse(R"({"title":"Họp","mode":"flexible","start":12,"live":true,
  "images":["data:a"],"history":[{"role":"user","content":"hỏi"},["assistant","đáp"]],"quote":"x",
  "unknown":{"deep":[[[null]]]}})");

TEST(Record, ReadsEveryKindAndIgnoresUnknownKeys) {
  auto r = record::read<Request>(kFull);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->title, "Họp");
  EXPECT_EQ(r->mode, "flexible");
  EXPECT_EQ(r->start, 12.0);
  EXPECT_TRUE(r->live);
  EXPECT_EQ(r->images, std::vector<std::string>{"data:a"});
  ASSERT_EQ(r->history.size(), 2u);
  EXPECT_EQ(r->history[1].role, "assistant");  // a positional element
  EXPECT_EQ(r->history[1].content, "đáp");
  EXPECT_EQ(r->quote, "x");
}

TEST(Record, MissingKeysTakeDefaultsOrRefuse) {
  // A null for the optional mode gives no value, and keys left out take their defaults.
  auto r = record::read<Request>(json::parse(R"({"title":"T","start":1.5,"history":[],"mode":null})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->mode.has_value());
  EXPECT_FALSE(r->live);
  EXPECT_TRUE(r->images.empty());
  EXPECT_EQ(r->quote, "none");  // the member's own initial value
  EXPECT_EQ(r->start, 1.5);
  auto empty_mode = record::read<Request>(json::parse(R"({"title":"T","start":1,"history":[],"mode":""})"));
  ASSERT_TRUE(empty_mode.ok());
  EXPECT_EQ(empty_mode->mode, "");  // present and empty, unlike null
}

TEST(Record, RefusalTexts) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      // Missing keys are reported in declaration order, after every present key was read.
      {R"({})", "missing field `title`"},
      {R"({"title":"T","history":[]})", "missing field `start`"},
      // The first wrong kind in byte order of the keys wins over a missing key.
      {R"({"title":1,"start":"x"})", "invalid type: string, expected f64"},
      {R"({"title":null,"history":5})", "invalid type: integer, expected a sequence"},
      {R"({"title":"T","start":1,"history":[],"quote":null})", "invalid type: null, expected a string"},
      {R"({"title":"T","start":1,"history":[],"live":"yes"})", "invalid type: string, expected a boolean"},
      {R"({"title":"T","start":1,"history":[],"mode":3.5})", "invalid type: floating point number, expected a string"},
      {R"({"title":"T","start":1,"history":[],"images":["a",null]})", "invalid type: null, expected a string"},
      // An element refused refuses its list and the record around it.
      {R"({"title":"T","start":1,"history":[{"role":"user"}]})", "missing field `content`"},
      {R"({"title":"T","start":1,"history":["user"]})", "invalid type: string, expected struct Turn"},
      {R"({"title":"T","start":1,"history":[["user"]]})", "invalid length 1, expected struct Turn with 2 elements"},
      {R"({"title":"T","start":1,"history":[["user","a","b"]]})", "invalid length 3, expected fewer elements in array"},
      // Positional records.
      {R"(["T"])", "invalid length 1, expected struct Request with 7 elements"},
      {R"(["T",null,1,false,[],[],"q","extra"])", "invalid length 8, expected fewer elements in array"},
      {R"([5])", "invalid type: integer, expected a string"},
      {R"("T")", "invalid type: string, expected struct Request"},
      {R"(null)", "invalid type: null, expected struct Request"},
      {R"(true)", "invalid type: boolean, expected struct Request"},
  };
  // Each input must be refused with exactly the text listed for it.
  for (const auto& c : cases) {
    auto r = record::read<Request>(json::parse(c.input));
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(Record, PositionalFormFillsFieldsInDeclarationOrder) {
  // Six of the seven elements are given and the read succeeds, because the trailing quote is
  // defaulted. By contrast, ["T"] is refused because required fields are missing.
  auto r = record::read<Request>(json::parse(R"(["T",null,3,true,["i"],[]])"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->title, "T");
  EXPECT_EQ(r->start, 3.0);
  EXPECT_TRUE(r->live);
  EXPECT_EQ(r->quote, "none");
}

TEST(Record, HugeIntegersBecomeTheNearestDouble) {
  // 2^64 - 1 has no exact double; the nearest one is 2^64.
  auto r = record::read<Request>(json::parse(R"({"title":"T","start":18446744073709551615,"history":[]})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->start, 18446744073709551616.0);
}

// to_ordered_json follows declaration order, while to_json sorts keys. Both write the positional
// Turn as an object, the reset mode as null and start as 12.0.
TEST(Record, WritesEveryFieldSortedOrInDeclarationOrder) {
  auto r = record::read<Request>(kFull);
  ASSERT_TRUE(r.ok());
  r->mode.reset();
  EXPECT_EQ(record::to_ordered_json(*r).dump(),
            R"({"title":"Họp","mode":null,"start":12.0,"live":true,"images":["data:a"],)"
            R"("history":[{"role":"user","content":"hỏi"},{"role":"assistant","content":"đáp"}],"quote":"x"})");
  EXPECT_EQ(record::to_json(*r).dump(),
            R"({"history":[{"content":"hỏi","role":"user"},{"content":"đáp","role":"assistant"}],"images":["data:a"],)"
            R"("live":true,"mode":null,"quote":"x","start":12.0,"title":"Họp"})");
}

TEST(Record, DeeplyNestedUnknownValuesAreNeverVisited) {
  // A value nested far deeper than any stack could recurse through sits under an ignored key.
  constexpr int kDepth = 200'000;
  // 200000 opening brackets under the ignored key "zzz".
  std::string text = R"({"title":"T","start":1,"history":[],"zzz":)" + std::string(kDepth, '[') +
                     std::string(kDepth, ']') + "}";
  json deep = json::parse(text);
  auto r = record::read<Request>(deep);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->title, "T");
  // Under a known key it is refused by its kind at the top, without descending.
  std::string under_known = R"({"title":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  auto refused = record::read<Request>(json::parse(under_known));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid type: sequence, expected a string");
}

}  // namespace
}  // namespace quorvane
