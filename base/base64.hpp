// Standard Base64 with padding. Decoding is strict: only the standard alphabet, padding where it
// belongs, and no stray bits in the last symbol. Each caller words its own error text from the
// reason given here.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane::base64 {

struct DecodeError {
  enum class Kind { InvalidSymbol, InvalidLength, InvalidPadding, InvalidLastSymbol };
  Kind kind;
  std::size_t offset = 0;  // of the offending symbol; for InvalidLength, the count of symbols read
  unsigned char symbol = 0;
};

std::string encode(const void* data, std::size_t size);
void encode_into(const void* data, std::size_t size, std::string& out);  // appends

std::variant<std::string, DecodeError> decode(std::string_view text);

}  // namespace quorvane::base64
