#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::text {
namespace {

// Malformed bytes used below: a lone continuation byte, a truncated three-byte sequence, an
// overlong "/", an encoded surrogate.
const std::string kLoneContinuation = "\x80";
const std::string kTruncated = "\xE1\xBA";  // the first two bytes of "ạ"
const std::string kOverlong = "\xC0\xAF";
const std::string kSurrogate = "\xED\xA0\x80";

TEST(Text, CountsCharactersAndUtf16Units) {
  struct Case {
    std::string text;
    std::size_t scalars;
    std::size_t utf16;
  } cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"Kế hoạch", 8, 8},                    // precomposed Vietnamese: one unit each
      {"Ke\xCC\x82\xCC\x81", 4, 4},           // "Kế" with combining marks: four characters
      {"你好", 2, 2},
      {"\xF0\x9F\x98\x80", 1, 2},             // an emoji: one character, a surrogate pair
      {"a\xF0\xA0\x80\x80" "b", 3, 4},        // U+20000 (Han extension B)
      {kLoneContinuation, 1, 1},              // each stray byte counts as one U+FFFD
      {"x" + kTruncated + "y", 4, 4},
      {kOverlong, 2, 2},
      {kSurrogate, 3, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scalar_count(c.text), c.scalars) << c.text;
    EXPECT_EQ(utf16_length(c.text), c.utf16) << c.text;
  }
}

TEST(Text, TrimsEveryUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"\xC2\xA0Kế hoạch\xE3\x80\x80", "Kế hoạch"},  // no-break space, ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x"},                 // line separator, next line (U+0085)
      {"\xE1\x9A\x80 a b \xE2\x80\x83", "a b"},       // Ogham space mark, em space
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not White_Space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                           // nor is the byte-order mark
      {" " + kLoneContinuation + " ", kLoneContinuation},            // stray bytes are kept
      {kTruncated + " ", kTruncated},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty()) << c.text;
  }
  EXPECT_EQ(trim_start("\xC2\xA0 a "), "a ");
  EXPECT_EQ(trim_end("\xC2\xA0 a \xE2\x80\x83"), "\xC2\xA0 a");
}

TEST(Text, CollapsesRunsOfWhiteSpaceToOneSpace) {
  EXPECT_EQ(collapse_white_space("  Kế   hoạch\n\xC2\xA0quý\t4  "), "Kế hoạch quý 4");
  EXPECT_EQ(collapse_white_space(" \xE3\x80\x80 "), "");
  EXPECT_EQ(collapse_white_space("một"), "một");
}

TEST(Text, LowerCasesWithTheFullMapping) {
  struct Case {
    std::string text;
    std::string lower;
  } cases[] = {
      {"TIẾNG NHẬT", "tiếng nhật"},
      {"CHỮ HÁN", "chữ hán"},
      {"\xC4\xB0", "i\xCC\x87"},        // İ becomes two characters: i and a combining dot
      {"ΟΔΟΣ", "οδος"},                  // final sigma by context
      {"Đ", "đ"},
      {"ABC" + kLoneContinuation, "abc\xEF\xBF\xBD"},  // a stray byte becomes U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
}

TEST(Text, ClassifiesLettersDigitsAndSpaces) {
  struct Case {
    char32_t c;
    bool space, alphabetic, numeric;
  } cases[] = {
      {U'a', false, true, false},   {U'ệ', false, true, false},   {U'中', false, true, false},
      {U'5', false, false, true},   {U'٣', false, false, true},   {U'Ⅻ', false, true, true},
      {U'½', false, false, true},   {U' ', true, false, false},   {U'\u3000', true, false, false},
      {U'\u200B', false, false, false}, {U'。', false, false, false}, {U'-', false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_white_space(c.c), c.space) << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(is_numeric(c.c), c.numeric) << static_cast<std::uint32_t>(c.c);
  }
}

TEST(Text, CutsOnlyOnCharacterBoundaries) {
  const std::string s = "aế中\xF0\x9F\x98\x80z";  // 1 + 3 + 3 + 4 + 1 bytes
  EXPECT_EQ(first_scalars(s, 0), "");
  EXPECT_EQ(first_scalars(s, 2), "aế");
  EXPECT_EQ(first_scalars(s, 99), s);
  EXPECT_EQ(last_scalars(s, 2), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(last_scalars(s, 99), s);
  // The characters start at bytes 0, 1, 4, 7 and 11; the text ends at 12.
  const std::size_t floor_of[] = {0, 1, 1, 1, 4, 4, 4, 7, 7, 7, 7, 11, 12, 12};
  for (std::size_t bytes = 0; bytes < std::size(floor_of); ++bytes) {
    EXPECT_EQ(floor_boundary(s, bytes), floor_of[bytes]) << bytes;
    EXPECT_EQ(first_bytes(s, bytes), s.substr(0, floor_of[bytes])) << bytes;
  }
  EXPECT_EQ(first_bytes(s, 3), "a");
  EXPECT_EQ(first_bytes(s, 4), "aế");
  EXPECT_EQ(ceil_boundary(s, 2), 4u);
  EXPECT_EQ(ceil_boundary(s, 8), 11u);
  // Stray bytes are characters of their own, so a cut may fall between them.
  const std::string bad = "a" + kTruncated + "b\x80";  // a, E1, BA, b, 80: five characters
  for (std::size_t at = 0; at <= bad.size(); ++at) EXPECT_TRUE(is_boundary(bad, at)) << at;
  EXPECT_EQ(last_scalars(bad, 3), "\xBA" "b\x80");
  EXPECT_FALSE(is_boundary("aế", 2));
  EXPECT_FALSE(is_boundary("aế", 3));
  EXPECT_EQ(last_scalars("x" + kTruncated, 1), "\xBA");
}

TEST(Text, DecodesAndEncodesScalars) {
  std::string out;
  for (char32_t c : {U'a', U'ế', U'中', U'\U0001F600', char32_t(0xD800), char32_t(0x110000)}) append_utf8(out, c);
  EXPECT_EQ(out, "aế中\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(valid_utf8(out));
  EXPECT_FALSE(valid_utf8(kOverlong));
  EXPECT_FALSE(valid_utf8(kSurrogate));
  EXPECT_FALSE(valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  auto d = decode_at("ế", 0);
  EXPECT_EQ(d.scalar, U'ế');
  EXPECT_EQ(d.length, 3u);
}

}  // namespace
}  // namespace quorvane::text
