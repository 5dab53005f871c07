// The line format spoken with the speech worker: one compact JSON object per line with its members
// in ascending name order, and the Base64 sample payloads of "audio" and "tts_audio" lines. Shared by
// the desktop process and the worker program itself.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quorvane::worker {

// The longest line either side reads; a longer one ends the stream.
inline constexpr std::size_t kMaxLineBytes = 16u << 20;

// The compact, sorted form of a value followed by "\n". `json` keeps object members sorted.
std::string line_of(const json& value);

// {"captured_at":…,"pcm":"…","source":"…","type":"audio"}\n built straight into text, with the
// samples as 32-bit little-endian floats: what the capture sender writes for every block.
std::string audio_line(std::string_view source, const float* samples, std::size_t count, double captured_at);

// Base64 of samples as 32-bit little-endian floats.
std::string encode_samples(const float* samples, std::size_t count);

// Samples of a "pcm" member (32-bit little-endian floats); nothing when the text is not Base64 of a
// whole number of samples.
std::optional<std::vector<float>> decode_samples(std::string_view pcm);

// Writes all of `data` to a socket or pipe; the system's error text on failure.
Result<void> write_all(int fd, std::string_view data);

// Reads "\n"-ended lines from a descriptor through an 8,192-byte buffer.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max_line = kMaxLineBytes) : fd_(fd), max_line_(max_line) {}
  // The next line without its "\n" (a last line without one is returned too); nothing at the end of
  // the stream, on a read error, or once a line grows past the limit without its "\n".
  std::optional<std::string> next();

 private:
  int fd_;
  std::size_t max_line_;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

}  // namespace quorvane::worker
