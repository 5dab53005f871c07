/*
 * Encodes bytes as padded Base64 and decodes it back strictly. Encoding turns each whole 3-byte
 * group into four symbols and then pads a 1- or 2-byte tail. Decoding runs every complete group
 * but the last through a reverse table built at compile time. It then checks the final group
 * symbol by symbol for padding position, length and stray low bits, and returns a DecodeError with
 * an offset instead of partial output.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace quorvane::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Every byte outside the alphabet maps to kInvalid, so one lookup both decodes and validates; '='
// also stays kInvalid and is handled by the decoder itself.
constexpr std::array<std::uint8_t, 256> decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kTable = decode_table();

DecodeError invalid_symbol(std::size_t offset, unsigned char symbol) {
  return {DecodeError::Kind::InvalidSymbol, offset, symbol};
}

}  // namespace

void encode_into(const void* data, std::size_t size, std::string& out) {
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t start = out.size();
  // Appends after any existing content, growing by four symbols per started group of three bytes:
  // 5 bytes give (5+2)/3*4 = 8 symbols.
  out.resize(start + (size + 2) / 3 * 4);
  char* p = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t bits = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
    *p++ = kAlphabet[bits >> 18];
    *p++ = kAlphabet[bits >> 12 & 63];
    *p++ = kAlphabet[bits >> 6 & 63];
    *p++ = kAlphabet[bits & 63];
  }
  // One leftover byte yields two symbols and "==", two leftover bytes yield three symbols and "=".
  if (std::size_t rest = size - i; rest > 0) {
    std::uint32_t bits = std::uint32_t(in[i]) << 16 | (rest == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
    *p++ = kAlphabet[bits >> 18];
    *p++ = kAlphabet[bits >> 12 & 63];
    *p++ = rest == 2 ? kAlphabet[bits >> 6 & 63] : '=';
    *p++ = '=';
  }
}

std::string encode(const void* data, std::size_t size) {
  std::string out;
  encode_into(data, size, out);
  return out;
}

std::variant<std::string, DecodeError> decode(std::string_view text) {
  const std::size_t length = text.size();
  const std::size_t rem = length % 4;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // A lone stray last byte (a line break, say) is reported before anything else.
  if (rem == 1 && byte(length - 1) != '=' && kTable[byte(length - 1)] == kInvalid)
    return invalid_symbol(length - 1, byte(length - 1));

  // Every complete group but the last, which may carry padding.
  const std::size_t body = length - rem - (rem == 0 && length > 0 ? 4 : 0);
  std::string out;
  // Room for the body's groups plus up to three bytes from the final group; trimmed at the end.
  // For length 10, rem is 2 and body is 8, so two groups decode here and two symbols are left for
  // the tail loop.
  out.resize(body / 4 * 3 + 3);
  char* p = out.data();
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t v = kTable[byte(i + k)];
      if (v == kInvalid) return invalid_symbol(i + k, byte(i + k));
      bits = bits << 6 | v;
    }
    *p++ = static_cast<char>(bits >> 16);
    *p++ = static_cast<char>(bits >> 8 & 0xFF);
    *p++ = static_cast<char>(bits & 0xFF);
  }

  // first_padding keeps the position of the first '=' so that a data symbol after padding is
  // reported at that '=', not at itself.
  std::size_t morsels = 0, padding = 0, first_padding = 0;
  std::array<std::uint8_t, 4> values{};
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < length; ++k) {
    unsigned char b = byte(body + k);
    if (b == '=') {
      // A byte needs at least two symbols, so '=' in either of the final group's first two places
      // can never be valid.
      if (k < 2) return invalid_symbol(body + k, b);
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    if (padding > 0) return invalid_symbol(body + first_padding, '=');
    if (kTable[b] == kInvalid) return invalid_symbol(body + k, b);
    last_symbol = b;
    values[morsels++] = kTable[b];
  }
  // Length 5 leaves one data symbol after a full group, giving InvalidLength with offset 5; empty
  // text skips every check and decodes to an empty string.
  if (length > 0 && morsels < 2) return DecodeError{DecodeError::Kind::InvalidLength, body + morsels, 0};
  // The final group must total four symbols, so any unpadded tail such as two bare symbols fails
  // here.
  if ((padding + morsels) % 4 != 0) return DecodeError{DecodeError::Kind::InvalidPadding, 0, 0};
  if (morsels > 0) {
    std::uint32_t bits = std::uint32_t(values[0]) << 18 | std::uint32_t(values[1]) << 12 |
                         std::uint32_t(values[2]) << 6 | values[3];
    // Two symbols carry 12 bits (1 byte), three carry 18 (2 bytes), four carry 24 (3 bytes).
    std::size_t bytes = morsels * 6 / 8;
    // Missing symbols count as zero, so any set bit below the decoded bytes came from unused bits
    // of the last symbol; with 1 byte the mask covers the low 16 bits.
    if ((bits & (0xFFFFFFu >> (bytes * 8))) != 0)
      return DecodeError{DecodeError::Kind::InvalidLastSymbol, body + morsels - 1, last_symbol};
    for (std::size_t k = 0; k < bytes; ++k) *p++ = static_cast<char>(bits >> (16 - 8 * k) & 0xFF);
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

}  // namespace quorvane::base64
