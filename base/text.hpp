// Text helpers shared by modules that clean outside input and count or cut what the AI services
// read. Texts are UTF-8; "white space" is the Unicode White_Space property, "character" a Unicode
// scalar value. The Unicode rules come from ICU (the worker may include this header, but it uses the
// inline ASCII helpers only and so never links ICU).
//
// Malformed UTF-8 never throws: each byte that does not start a well-formed sequence counts as one
// character (U+FFFD) of one byte, so counts and cuts stay on byte boundaries the input really has.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::text {

inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Drops ASCII white space at both ends.
inline std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// ---- one character at a time -------------------------------------------------------------------

// The character that starts at byte `at` of `s` (at < s.size()) and its length in bytes; a byte that
// starts no well-formed sequence gives U+FFFD and length 1.
struct Decoded {
  char32_t scalar;
  std::size_t length;
};
Decoded decode_at(std::string_view s, std::size_t at);
// Appends the UTF-8 form of a scalar value (surrogates and values above U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t scalar);
bool valid_utf8(std::string_view s);

// Unicode properties of one character.
bool is_white_space(char32_t c);  // White_Space
bool is_alphabetic(char32_t c);   // Alphabetic
bool is_numeric(char32_t c);      // general category Nd, Nl or No
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// ---- counting ------------------------------------------------------------------------------------

// Characters (scalar values).
std::size_t scalar_count(std::string_view s);
// UTF-16 code units: two for each character above U+FFFF, one for every other.
std::size_t utf16_length(std::string_view s);

// ---- white space ---------------------------------------------------------------------------------

std::string_view trim(std::string_view s);        // both ends
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// True when the text is empty or white space only.
bool is_blank(std::string_view s);
// Splits on runs of white space and joins the pieces with one " " (so the ends are trimmed too).
std::string collapse_white_space(std::string_view s);

// ---- case ----------------------------------------------------------------------------------------

// Full Unicode lower-casing (one character may become several; final sigma by context); no
// normalisation.
std::string to_lower(std::string_view s);

// ---- cutting on character boundaries -------------------------------------------------------------

// True when byte `at` starts a character or is the end (0 and s.size() always are).
bool is_boundary(std::string_view s, std::size_t at);
// The largest boundary <= at (at is clamped to s.size()).
std::size_t floor_boundary(std::string_view s, std::size_t at);
// The smallest boundary >= at (at is clamped to s.size()).
std::size_t ceil_boundary(std::string_view s, std::size_t at);
// The first `count` characters (the whole text when it is shorter).
std::string_view first_scalars(std::string_view s, std::size_t count);
// The last `count` characters (the whole text when it is shorter).
std::string_view last_scalars(std::string_view s, std::size_t count);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view first_bytes(std::string_view s, std::size_t max_bytes);

}  // namespace quorvane::text
