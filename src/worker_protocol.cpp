/*
 * Implements the speech worker's line format: Base64 encoding and decoding, compact JSON lines, a
 * directly built "audio" line, sample decoding, whole writes to a descriptor and a buffered line
 * reader. On the sending side, audio_line appends the Base64 of the raw float bytes into the line
 * it is building through base64_encode_into, and write_line holds the link's lock for the whole
 * write_all loop. On the receiving side, LineReader::next hands out one line per call and
 * decode_samples turns a "pcm" member back into floats. Samples are copied as raw bytes with no
 * swapping, so the build is limited to little-endian machines.
 */
#include "src/worker_protocol.hpp"

#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/os_error.hpp"
#include "src/native_state.hpp"

namespace quorvane::worker {

namespace {

// Index i holds the symbol for the 6-bit value i; decode_table builds the reverse map from it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Decoded values are 0 to 63, so 0xFF cannot collide with one. It also marks '=', which
// base64_decode handles before it looks anything up.
constexpr std::uint8_t kInvalid = 0xFF;

// Built at compile time: every byte starts invalid and only the 64 alphabet symbols get their
// value.
constexpr std::array<std::uint8_t, 256> decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kTable = decode_table();

static_assert(std::endian::native == std::endian::little, "samples are written in the machine's own order");

}  // namespace

// Appends in place and grows the string once to ceil(size/3)*4 characters. For example, 5 bytes
// give (5+2)/3*4 = 8 characters: one full group from the loop and one padded group.
void base64_encode_into(const void* data, std::size_t size, std::string& out) {
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t start = out.size();
  out.resize(start + (size + 2) / 3 * 4);
  char* p = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Three bytes are packed into 24 bits and read back as four 6-bit indices, from the high bits
    // down.
    std::uint32_t bits = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
    *p++ = kAlphabet[bits >> 18];
    *p++ = kAlphabet[bits >> 12 & 63];
    *p++ = kAlphabet[bits >> 6 & 63];
    *p++ = kAlphabet[bits & 63];
  }
  // For 5 bytes the loop stops at i = 3, so rest is 2: three symbols and one '='. With rest 1,
  // only the top 12 bits are used and the group ends in "==".
  if (std::size_t rest = size - i; rest > 0) {
    std::uint32_t bits = std::uint32_t(in[i]) << 16 | (rest == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
    *p++ = kAlphabet[bits >> 18];
    *p++ = kAlphabet[bits >> 12 & 63];
    *p++ = rest == 2 ? kAlphabet[bits >> 6 & 63] : '=';
    *p++ = '=';
  }
}

std::string base64_encode(const void* data, std::size_t size) {
  std::string out;
  base64_encode_into(data, size, out);
  return out;
}

// Empty text decodes to an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  // Sized for the case with no padding, then cut at the end to the bytes actually written.
  out.resize(text.size() / 4 * 3);
  char* p = out.data();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::uint8_t v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // '=' counts only in the final group at positions 2 or 3. Anywhere else it reaches the table
      // lookup, which rejects it, and a symbol after a '=' is caught on the next pass.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // a symbol after padding
      v[k] = kTable[c];
      if (v[k] == kInvalid) return std::nullopt;
    }
    std::uint32_t bits = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 | v[3];
    *p++ = static_cast<char>(bits >> 16);
    // One '=' drops the third byte of the group and two drop the second and third, so "QQ==" gives
    // one byte.
    if (padding < 2) *p++ = static_cast<char>(bits >> 8 & 0xFF);
    if (padding < 1) *p++ = static_cast<char>(bits & 0xFF);
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

std::string line_of(const json& value) {
  // An indent of -1 gives the compact form, and the replace handler substitutes invalid UTF-8
  // instead of throwing, so a line is always produced.
  std::string out = value.dump(-1, ' ', false, json::error_handler_t::replace);
  out += '\n';
  return out;
}

// Writes the members as literal text in ascending name order, so the line has the same shape
// line_of would give, without building a json value for the samples. The reserve adds the Base64
// length of count*4 bytes: 480 samples are 1920 bytes, which is 2560 characters.
std::string audio_line(std::string_view source, const float* samples, std::size_t count, double captured_at) {
  std::string out;
  out.reserve(64 + source.size() + (count * 4 + 2) / 3 * 4);
  out += "{\"captured_at\":";
  out += json(captured_at).dump();
  out += ",\"pcm\":\"";
  base64_encode_into(samples, count * sizeof(float), out);
  out += "\",\"source\":";
  out += json(std::string(source)).dump(-1, ' ', false, json::error_handler_t::replace);
  out += ",\"type\":\"audio\"}\n";
  return out;
}

std::optional<std::vector<float>> decode_samples(std::string_view pcm) {
  auto bytes = base64_decode(pcm);
  // Rejects anything that is not Base64 of a whole number of floats, such as 10 decoded bytes,
  // since 10 % 4 != 0.
  if (!bytes || bytes->size() % sizeof(float) != 0) return std::nullopt;
  std::vector<float> samples(bytes->size() / sizeof(float));
  std::memcpy(samples.data(), bytes->data(), bytes->size());
  return samples;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data; the loop drops what was written and retries on
    // EINTR.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_line(Link& link, std::string_view line) {
  // The lock stays held through the whole write_all, so concurrent writers' lines never
  // interleave. A stored connection with a negative descriptor also counts as not ready.
  QV_TRY(held, link.lock());
  if (!held->has_value() || (*held)->fd < 0) return fail(kNotReady);
  return write_all((*held)->fd, line);
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    // The search starts at scanned_, the part of pending_ already searched without a newline, so
    // each read only scans the bytes it just added.
    if (auto end = pending_.find('\n', scanned_); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      scanned_ = 0;
      return line;
    }
    // Example: with "ab" pending, scanned_ becomes 2; a read then appends "c\nd", the next search
    // finds '\n' at 3 and returns "abc", leaving "d".
    scanned_ = pending_.size();
    if (ended_) {
      if (pending_.empty()) return std::nullopt;
      scanned_ = 0;
      // After the stream ends, any text left without a newline is returned once; the next call
      // finds pending_ empty and returns nothing.
      return std::exchange(pending_, std::string());
    }
    char buffer[8192];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    // An interrupted read is retried and does not end the stream.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      // The partial line is never delivered, so the next pass returns nothing.
      if (n < 0) pending_.clear();  // a read error ends the stream where it broke
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace quorvane::worker
