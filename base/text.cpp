/*
 * Implements the UTF-8 helpers with decode_at as the one decoder: every count, trim and cut walks
 * the text through it. Any byte that starts no well-formed sequence becomes one U+FFFD of length
 * 1, so counts and cuts agree on where characters begin. last_start walks backwards to the
 * character ending at a position, for trimming and taking trailing characters. ASCII is handled
 * inline, and other characters take their properties and lower-casing from ICU.
 */
#include "base/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

namespace quorvane::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The start of the character that ends at `end` (end > 0).
std::size_t last_start(std::string_view s, std::size_t end) {
  // Looks back at most four bytes, the longest well-formed character.
  std::size_t back = end - 1;
  std::size_t limit = end >= 4 ? end - 4 : 0;
  while (back > limit && is_continuation(static_cast<unsigned char>(s[back]))) --back;
  Decoded d = decode_at(s, back);
  // The decoded character must end exactly at end. For "a\x80" with end 2, the walk reaches 'a',
  // whose character ends at 1, so the stray 0x80 stands alone and 1 is returned.
  if (back + d.length == end) return back;
  return end - 1;  // the last byte belongs to no well-formed sequence ending there
}

}  // namespace

Decoded decode_at(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  const std::size_t left = s.size() - at;
  const unsigned char b0 = p[0];
  // ASCII decodes in one step.
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t i) { return i < left && is_continuation(p[i]); };
  // Lead bytes 0xC0 and 0xC1 are excluded because they could only encode overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t c = ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      // Refuses overlong three-byte forms (below U+0800) and UTF-16 surrogates.
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return {c, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t c = ((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      // Refuses overlong four-byte forms and values past U+10FFFF; for example, F4 90 80 80 passes
      // the lead-byte test but fails here.
      if (c >= 0x10000 && c <= 0x10FFFF) return {c, 4};
    }
  }
  // A failure consumes a single byte, so decoding resumes at the very next byte.
  return {kReplacement, 1};
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are written as U+FFFD.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode_at(s, i);
    // A real U+FFFD in the input decodes with length 3, so only the one-byte replacement marks
    // malformed input.
    if (d.scalar == kReplacement && d.length == 1) return false;
    i += d.length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  // OR-ing 0x20 folds ASCII upper case onto lower case for the range test; only letters land in
  // a..z this way.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  int8_t type = u_charType(static_cast<UChar32>(c));
  // Accepts decimal digits, letter numbers such as Roman numerals, and other numbers such as
  // superscripts.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  // The count grows once per character, whatever its byte length.
  for (std::size_t i = 0; i < s.size(); ++count) {
    if (static_cast<unsigned char>(s[i]) < 0x80) ++i;
    else i += decode_at(s, i).length;
  }
  return count;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      ++units;
      continue;
    }
    Decoded d = decode_at(s, i);
    // Characters above U+FFFF take a surrogate pair in UTF-16; a malformed byte counts as one
    // unit.
    units += d.scalar > 0xFFFF ? 2 : 1;
    i += d.length;
  }
  return units;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_at(s, i);
    if (!is_white_space(d.scalar)) break;
    i += d.length;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Steps back one whole character at a time, so a multi-byte space such as U+3000 is removed
    // entirely.
    std::size_t start = last_start(s, end);
    if (!is_white_space(decode_at(s, start).scalar)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Trimming from the start alone is enough: a white-space-only text trims to empty.
bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    if (is_white_space(d.scalar)) {
      // A gap is recorded only after some text, so leading white space yields no leading space.
      // Trailing white space is dropped because no character follows it; e.g. "  a \t b " gives "a
      // b".
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      // Copies the original bytes, so a malformed byte is kept as it was rather than replaced.
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

std::string to_lower(std::string_view s) {
  std::string repaired;
  if (!valid_utf8(s)) {
    // The case mapper wants well-formed input; a stray byte becomes U+FFFD, as it counts elsewhere.
    repaired.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
      Decoded d = decode_at(s, i);
      append_utf8(repaired, d.scalar);
      i += d.length;
    }
    // From here on s views repaired, which lives until the function returns.
    s = repaired;
  }
  if (s.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: the same mapping whatever the user's language.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(s);
  // Starts with half again the input's size, since lower-casing can lengthen text. On overflow ICU
  // reports the length it needs, and the second attempt uses exactly that.
  std::string out(s.size() + s.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                          static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(s);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  // If both attempts overflow, the text is returned unchanged.
  return std::string(s);
}

bool is_boundary(std::string_view s, std::size_t at) {
  // 0 and the end are boundaries; any position past the end is not.
  if (at == 0 || at >= s.size()) return at <= s.size();
  if (!is_continuation(static_cast<unsigned char>(s[at]))) return true;
  // A continuation byte starts a character only when no well-formed sequence covers it.
  std::size_t start = at;
  std::size_t limit = at >= 3 ? at - 3 : 0;
  while (start > limit && is_continuation(static_cast<unsigned char>(s[start]))) --start;
  // If no lead byte lies within reach, at is inside a run of stray continuation bytes, each of
  // which counts as its own character.
  if (is_continuation(static_cast<unsigned char>(s[start]))) return true;
  Decoded d = decode_at(s, start);
  // at is a boundary unless the character decoded from the lead covers it. For "\xE2\x82" at 1,
  // the lead's sequence is incomplete, so it decodes with length 1 and 1 is a boundary.
  return start + d.length <= at;
}

std::size_t floor_boundary(std::string_view s, std::size_t at) {
  if (at >= s.size()) return s.size();
  while (!is_boundary(s, at)) --at;
  return at;
}

std::size_t ceil_boundary(std::string_view s, std::size_t at) {
  if (at >= s.size()) return s.size();
  while (!is_boundary(s, at)) ++at;
  return at;
}

std::string_view first_scalars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  // Each step takes one character's bytes, so a malformed byte counts as one character.
  for (std::size_t n = 0; n < count && i < s.size(); ++n) i += decode_at(s, i).length;
  return s.substr(0, i);
}

std::string_view last_scalars(std::string_view s, std::size_t count) {
  std::size_t start = s.size();
  // Stops at the start of the text when it has fewer than count characters.
  for (std::size_t n = 0; n < count && start > 0; ++n) start = last_start(s, start);
  return s.substr(start);
}

std::string_view first_bytes(std::string_view s, std::size_t max_bytes) {
  if (max_bytes >= s.size()) return s;
  // Rounds down, so a character cut by max_bytes is left out whole.
  return s.substr(0, floor_boundary(s, max_bytes));
}

}  // namespace quorvane::text
