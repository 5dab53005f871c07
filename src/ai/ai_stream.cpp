#include "src/ai/ai_stream.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_AI_STREAM_AVX2 1
#endif

#include "base/json.hpp"

namespace quorvane::ai_stream {

namespace {

bool ascii_block(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ull) == 0;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed multi-byte character at `p` (lead byte 0x80 or above), 0 if it is not
// one: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t multibyte_length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = *p;
  std::ptrdiff_t left = end - p;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return left >= 2 && continuation(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

#ifdef QV_AI_STREAM_AVX2
// The table-lookup check of Keiser and Lemire ("Validating UTF-8 in less than one instruction per
// byte"): each byte and the high and low nibbles of the byte before it index three tables of error
// classes; a byte pair is bad when all three agree on a class. Lengths of three and four bytes are
// checked by comparing the continuations seen with those the lead bytes two and three back call for.
namespace avx2 {

#define QV_TARGET __attribute__((target("avx2")))

QV_TARGET inline __m256i prev(__m256i input, __m256i previous, int n) {
  __m256i shifted = _mm256_permute2x128_si256(previous, input, 0x21);
  switch (n) {
    case 1: return _mm256_alignr_epi8(input, shifted, 15);
    case 2: return _mm256_alignr_epi8(input, shifted, 14);
    default: return _mm256_alignr_epi8(input, shifted, 13);
  }
}

QV_TARGET inline __m256i table(std::uint8_t a0, std::uint8_t a1, std::uint8_t a2, std::uint8_t a3, std::uint8_t a4,
                               std::uint8_t a5, std::uint8_t a6, std::uint8_t a7, std::uint8_t a8, std::uint8_t a9,
                               std::uint8_t a10, std::uint8_t a11, std::uint8_t a12, std::uint8_t a13,
                               std::uint8_t a14, std::uint8_t a15) {
  return _mm256_setr_epi8(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a0, a1, a2, a3, a4,
                          a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
}

QV_TARGET inline __m256i high_nibble(__m256i v) { return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F)); }

QV_TARGET inline __m256i special_cases(__m256i input, __m256i prev1) {
  constexpr std::uint8_t kTooShort = 1 << 0;   // lead byte not followed by a continuation
  constexpr std::uint8_t kTooLong = 1 << 1;    // ASCII followed by a continuation
  constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
  constexpr std::uint8_t kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
  constexpr std::uint8_t kSurrogate = 1 << 4;  // ED A0..BF
  constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0, C1
  constexpr std::uint8_t kTooLarge1000 = 1 << 6;
  constexpr std::uint8_t kOverlong4 = 1 << 6;  // F0 80..8F
  constexpr std::uint8_t kTwoConts = 1 << 7;   // a continuation after a continuation
  constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
  const __m256i byte_1_high_table =
      table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts,
            kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
            kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
  const __m256i byte_1_low_table =
      table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
            kCarry | kTooLarge | kTooLarge1000 | kSurrogate, kCarry | kTooLarge | kTooLarge1000,
            kCarry | kTooLarge | kTooLarge1000);
  const __m256i byte_2_high_table =
      table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
            kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
            kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
            kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
            kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort);
  __m256i byte_1_high = _mm256_shuffle_epi8(byte_1_high_table, high_nibble(prev1));
  __m256i byte_1_low = _mm256_shuffle_epi8(byte_1_low_table, _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
  __m256i byte_2_high = _mm256_shuffle_epi8(byte_2_high_table, high_nibble(input));
  return _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
}

QV_TARGET inline __m256i block_errors(__m256i input, __m256i previous) {
  __m256i prev1 = prev(input, previous, 1);
  __m256i special = special_cases(input, prev1);
  __m256i prev2 = prev(input, previous, 2);
  __m256i prev3 = prev(input, previous, 3);
  // Only bytes 111_____ and 1111____ come out at 0x80 or above.
  __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  __m256i must_be_continuation = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must_be_continuation, special);
}

// Non-zero where a block ends inside a character that needs the next block.
QV_TARGET inline __m256i unfinished(__m256i input) {
  const __m256i max = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                       -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                                       static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  return _mm256_subs_epu8(input, max);
}

QV_TARGET bool valid(const unsigned char* p, std::size_t size) {
  __m256i error = _mm256_setzero_si256();
  __m256i previous = _mm256_setzero_si256();
  __m256i previous_unfinished = _mm256_setzero_si256();
  auto step = [&](__m256i input) QV_TARGET {
    if (_mm256_movemask_epi8(input) == 0) {
      error = _mm256_or_si256(error, previous_unfinished);
    } else {
      error = _mm256_or_si256(error, block_errors(input, previous));
      previous_unfinished = unfinished(input);
    }
    previous = input;
  };
  std::size_t at = 0;
  for (; at + 32 <= size; at += 32) {
    step(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at)));
    // Stop early on bad input only now and then; the test costs more than it saves per block.
    if ((at & 1023) == 0 && !_mm256_testz_si256(error, error)) return false;
  }
  if (at < size) {
    alignas(32) unsigned char last[32] = {};
    std::memcpy(last, p + at, size - at);  // zero padding is ASCII, so a cut character shows
    step(_mm256_load_si256(reinterpret_cast<const __m256i*>(last)));
  }
  error = _mm256_or_si256(error, previous_unfinished);
  return _mm256_testz_si256(error, error);
}

#undef QV_TARGET

}  // namespace avx2

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// ---- the quick reading of one event --------------------------------------------------------------

// Reads flat objects whose values are strings, null, true, false or short integers and whose keys
// are plain ASCII without escapes. Anything else (and anything malformed) is declined, so the JSON
// parser decides it: the quick reading never refuses an event by itself.
class QuickEvent {
 public:
  explicit QuickEvent(std::string_view data)
      : p_(reinterpret_cast<const unsigned char*>(data.data())), end_(p_ + data.size()) {}

  // Appends the content to `text` and stores the finish reason; false (with `text` as it was) when
  // the event is not one it recognises.
  bool read(std::string& text, std::optional<std::string>& reason, bool& grew) {
    // Bytes the parser would refuse anywhere; the check is left to it.
    if (!valid_utf8({reinterpret_cast<const char*>(p_), static_cast<std::size_t>(end_ - p_)})) return false;
    std::size_t old_size = text.size();
    if (!read_object(text, reason, grew)) {
      text.resize(old_size);
      return false;
    }
    return true;
  }

 private:
  enum class Key { kContent, kFinishReason, kOther };

  bool read_object(std::string& text, std::optional<std::string>& reason, bool& grew) {
    skip_space();
    if (!take('{')) return false;
    skip_space();
    bool seen_content = false, seen_reason = false;
    std::optional<std::string> new_reason;
    std::size_t old_size = text.size();
    if (!take('}')) {
      for (;;) {
        Key key;
        if (!read_key(key)) return false;
        skip_space();
        if (!take(':')) return false;
        skip_space();
        if (key == Key::kContent) {
          // A repeated key keeps its last value in the parser; rare enough to leave to it.
          if (seen_content) return false;
          seen_content = true;
          if (peek() == '"') {
            ++p_;
            if (!read_string(&text)) return false;
          } else if (!skip_scalar()) {
            return false;
          }
        } else if (key == Key::kFinishReason) {
          if (seen_reason) return false;
          seen_reason = true;
          if (peek() == '"') {
            ++p_;
            new_reason.emplace();
            if (!read_string(&*new_reason)) return false;
          } else if (!skip_scalar()) {
            return false;
          }
        } else if (!skip_value()) {
          return false;
        }
        skip_space();
        if (take('}')) break;
        if (!take(',')) return false;
        skip_space();
      }
    }
    skip_space();
    if (p_ != end_) return false;
    if (new_reason) reason = std::move(new_reason);
    grew = text.size() > old_size;
    return true;
  }

  int peek() const { return p_ < end_ ? *p_ : -1; }

  bool take(unsigned char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // JSON's four whitespace characters, as the parser skips them.
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool read_key(Key& key) {
    if (!take('"')) return false;
    const unsigned char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ < 0x20 || *p_ >= 0x80 || *p_ == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    std::size_t size = p_ - start;
    ++p_;
    auto is = [&](std::string_view name) { return size == name.size() && std::memcmp(start, name.data(), size) == 0; };
    if (is("error")) return false;  // a failing event: the parser must first find it well formed
    key = is("content") ? Key::kContent : is("finish_reason") ? Key::kFinishReason : Key::kOther;
    return true;
  }

  bool skip_value() {
    if (peek() == '"') {
      ++p_;
      return read_string(nullptr);
    }
    return skip_scalar();
  }

  // null, true, false, or an integer small enough that no parser could overflow on it.
  bool skip_scalar() {
    for (std::string_view word : {"null", "true", "false"}) {
      if (static_cast<std::size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
        p_ += word.size();
        return true;
      }
    }
    take('-');
    if (peek() == '0') {
      ++p_;
    } else {
      const unsigned char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits || p_ - digits > 15) return false;
    }
    // Fractions, exponents and leading zeros are the parser's.
    int next = peek();
    return !(next == '.' || next == 'e' || next == 'E' || (next >= '0' && next <= '9'));
  }

  // The string after its opening quote, up to and including the closing one; its unescaped text
  // is appended to `out` when given. Plain bytes are passed over eight at a time. The event was
  // found to be UTF-8 as a whole before, and a quote or a backslash cannot lie inside a character,
  // so every run between them is whole characters.
  bool read_string(std::string* out) {
    const unsigned char* run = p_;
    auto finish_run = [&] {
      if (out) out->append(reinterpret_cast<const char*>(run), p_ - run);
      return true;
    };
    for (;;) {
      while (end_ - p_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p_, sizeof word);
        if (std::uint64_t stop = special_bytes(word)) {
          p_ += __builtin_ctzll(stop) / 8;
          break;
        }
        p_ += 8;
      }
      if (p_ == end_) return false;  // no closing quote
      unsigned char c = *p_;
      if (c == '"') {
        if (!finish_run()) return false;
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!finish_run()) return false;
        ++p_;
        if (!read_escape(out)) return false;
        run = p_;
      } else if (c < 0x20) {
        return false;  // control characters must be escaped
      } else {
        ++p_;
      }
    }
  }

  static constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  static constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

  // A high bit in each byte of `word` that is a quote, a backslash or a control character (the
  // lowest such byte is marked exactly; bytes above it may be marked falsely, which only sends the
  // scan to the byte loop). Bytes above ASCII never count.
  static std::uint64_t special_bytes(std::uint64_t word) {
    auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighBits; };
    std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighBits;
    return zero_bytes(word ^ (kOnes * '"')) | zero_bytes(word ^ (kOnes * '\\')) | below_space;
  }

  bool read_hex4(std::uint32_t& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned char c = *p_++;
      std::uint32_t digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return false;
      value = value << 4 | digit;
    }
    return true;
  }

  // After the backslash.
  bool read_escape(std::string* out) {
    if (p_ == end_) return false;
    unsigned char c = *p_++;
    char plain;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': return read_code_point(out);
      default: return false;
    }
    if (out) out->push_back(plain);
    return true;
  }

  // After "\u": one code point, a surrogate pair written as two escapes, never a lone half.
  bool read_code_point(std::string* out) {
    std::uint32_t cp;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low;
      if (!take('\\') || !take('u') || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

bool valid_utf8_bytewise(std::string_view bytes) {
  // Runs of ASCII are skipped eight bytes at a time.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      if (end - p >= 8 && ascii_block(p)) p += 8;
      else ++p;
      continue;
    }
    std::size_t n = multibyte_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

bool valid_utf8(std::string_view bytes) {
#ifdef QV_AI_STREAM_AVX2
  if (bytes.size() >= 16 && has_avx2())  // even one padded block beats the bytewise check
    return avx2::valid(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
#endif
  return valid_utf8_bytewise(bytes);
}

Result<std::vector<std::string>> SseDecoder::push(std::string_view chunk) {
  std::vector<std::string> events;
  auto collect = [&](std::string_view data) {
    events.emplace_back(data);
    return true;
  };
  QV_CHECK(push_each(chunk, collect));
  return events;
}

std::optional<bool> StreamAnswer::accept_quick(std::string_view data) {
  bool grew = false;
  if (!QuickEvent(data).read(text, finish_reason, grew)) return std::nullopt;
  return grew;
}

Result<bool> StreamAnswer::accept_parsed(std::string_view data) {
  json value = json::parse(data, nullptr, false);
  if (value.is_discarded()) return fail(kStreamInvalid);
  if (!value.is_object()) return false;
  if (value.contains("error")) return fail(kStreamLost);
  if (auto reason = value.find("finish_reason"); reason != value.end() && reason->is_string())
    finish_reason = reason->get<std::string>();
  auto content = value.find("content");
  if (content == value.end() || !content->is_string()) return false;
  const auto& piece = content->get_ref<const std::string&>();
  text += piece;
  return !piece.empty();
}

Result<bool> StreamAnswer::accept(std::string_view data) {
  if (data.size() == 6 && std::memcmp(data.data(), kDoneMark, 6) == 0) {
    done = true;
    return false;
  }
  // Nearly every event is a small flat object; the parser's general machinery costs far more than
  // reading it, so it only sees what the quick reading declines.
  if (auto grew = accept_quick(data)) return *grew;
  return accept_parsed(data);
}

}  // namespace quorvane::ai_stream
