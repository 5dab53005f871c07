/*
 * Checks that Base64 encoding round-trips every byte length with padded output. Decoding refuses
 * malformed text with a kind of error and an offset.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quorvane::base64 {
namespace {

// Lengths 0 to 70 cover every remainder modulo 3. The padded text is (size + 2) / 3 * 4 characters
// long: for example, 8 bytes become 12 characters.
TEST(Base64, EveryLengthComesBackByteForByte) {
  std::mt19937 random(7);
  for (std::size_t size = 0; size <= 70; ++size) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    std::string text = encode(bytes.data(), bytes.size());
    EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
    auto back = decode(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(back)) << "size " << size << ": " << text;
    EXPECT_EQ(std::get<std::string>(back), bytes);
  }
}

// Each refusal carries the offset where decoding stopped. A space at 4 and "=" at 2 are bad
// symbols there; a text of 5 symbols is refused at its end, offset 5.
TEST(Base64, KnownTextsAndRefusals) {
  EXPECT_EQ(encode("Quorvane", 8), "UXVvcnZhbmU=");
  EXPECT_EQ(std::get<std::string>(decode("UXVvcnZhbmU=")), "Quorvane");
  using Kind = DecodeError::Kind;
  struct Case {
    const char* text;
    Kind kind;
    std::size_t offset;
  } cases[] = {
      {"UXVv cnZh", Kind::InvalidSymbol, 4},     // white space is not Base64
      {"UXVvcnZhbmU", Kind::InvalidPadding, 0},  // padding is required
      {"UXVvcnZhbmV=", Kind::InvalidLastSymbol, 10},  // stray bits in the last symbol
      {"UXVvc", Kind::InvalidLength, 5},
      {"UX=v", Kind::InvalidSymbol, 2},
  };
  for (const auto& c : cases) {
    auto got = decode(c.text);
    ASSERT_TRUE(std::holds_alternative<DecodeError>(got)) << c.text;
    EXPECT_EQ(std::get<DecodeError>(got).kind, c.kind) << c.text;
    EXPECT_EQ(std::get<DecodeError>(got).offset, c.offset) << c.text;
  }
}

}  // namespace
}  // namespace quorvane::base64
