// The line format spoken with the speech worker: one compact JSON object per line with its members
// in ascending name order, and the Base64 sample payloads of "audio" and "tts_audio" lines. Shared by
// the desktop process (capture sender, broker, page messages) and the worker program itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/guarded.hpp"
#include "shell/json.hpp"
#include "shell/result.hpp"
#include "src/native_state.hpp"

namespace quorvane::worker {

inline constexpr const char* kNotReady = "ASR chưa sẵn sàng";

// The write side of the worker connection as NativeState holds it.
using Link = Guarded<std::optional<Connection>>;

// Standard Base64 with padding.
std::string base64_encode(const void* data, std::size_t size);
void base64_encode_into(const void* data, std::size_t size, std::string& out);  // appends
// Strict standard Base64 (padding required); nothing when the text is not that.
std::optional<std::string> base64_decode(std::string_view text);

// The compact, sorted form of a value followed by "\n". `json` keeps object members sorted.
std::string line_of(const json& value);

// {"captured_at":…,"pcm":"…","source":"…","type":"audio"}\n built straight into text, with the
// samples as 32-bit little-endian floats: what the capture sender writes for every block.
std::string audio_line(std::string_view source, const float* samples, std::size_t count, double captured_at);

// Samples of a "pcm" member (32-bit little-endian floats); nothing when the text is not Base64 of a
// whole number of samples.
std::optional<std::vector<float>> decode_samples(std::string_view pcm);

// Writes the whole line on the link under its lock, so lines of different writers never
// interleave. Fails with kNotReady when no connection is stored, with the poisoned-lock text, or with
// the system's error text of a failed write.
Result<void> write_line(Link& link, std::string_view line);

// Writes all of `data` to a socket or pipe; the system's error text on failure.
Result<void> write_all(int fd, std::string_view data);

// Reads "\n"-ended lines from a descriptor through an 8,192-byte buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its "\n" (a last line without one is returned too); nothing at the end of
  // the stream or on a read error.
  std::optional<std::string> next();

 private:
  int fd_;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

}  // namespace quorvane::worker
