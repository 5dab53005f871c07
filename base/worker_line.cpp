/*
 * Frames the newline-delimited JSON messages exchanged with the worker. line_of and audio_line
 * write one message per line, with samples carried as base64 of their raw float bytes. write_all
 * pushes a whole buffer through a file descriptor, and LineReader splits what is read back into
 * lines.
 */
#include "base/worker_line.hpp"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <variant>

#include "base/base64.hpp"
#include "base/os_error.hpp"

namespace quorvane::worker {

// Sample bytes are copied as they lie in memory, so the base64 means the same floats only on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little, "samples are written in the machine's own order");

std::string line_of(const json& value) {
  // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing, and dump escapes
  // newlines so the message stays on one line.
  std::string out = value.dump(-1, ' ', false, json::error_handler_t::replace);
  out += '\n';
  return out;
}

std::string audio_line(std::string_view source, const float* samples, std::size_t count, double captured_at) {
  std::string out;
  // Reserves room for the fixed text, the source, and the base64 of count*4 bytes, which is 4
  // characters per 3 bytes rounded up.
  out.reserve(64 + source.size() + (count * 4 + 2) / 3 * 4);
  // The keys are written by hand in ascending order, the order a sorted json dump gives them.
  out += "{\"captured_at\":";
  out += json(captured_at).dump();
  out += ",\"pcm\":\"";
  base64::encode_into(samples, count * sizeof(float), out);
  out += "\",\"source\":";
  out += json(std::string(source)).dump(-1, ' ', false, json::error_handler_t::replace);
  out += ",\"type\":\"audio\"}\n";
  return out;
}

std::string encode_samples(const float* samples, std::size_t count) {
  return base64::encode(samples, count * sizeof(float));
}

std::optional<std::vector<float>> decode_samples(std::string_view pcm) {
  auto decoded = base64::decode(pcm);
  auto* bytes = std::get_if<std::string>(&decoded);
  // A base64 failure, or a length that is not a whole number of floats, is refused.
  if (!bytes || bytes->size() % sizeof(float) != 0) return std::nullopt;
  std::vector<float> samples(bytes->size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), bytes->data(), bytes->size());
  return samples;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write is retried, and a short write continues from where it stopped.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    // Searches only bytes not yet scanned, so a long line arriving in pieces is not searched again
    // from its start.
    if (auto end = pending_.find('\n', scanned_); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = pending_.size();
    if (ended_) {
      if (pending_.empty()) return std::nullopt;
      scanned_ = 0;
      // At end of stream, a last line without a newline is still returned once.
      return std::exchange(pending_, std::string());
    }
    // A peer that never ends its line would otherwise grow this buffer without limit.
    if (pending_.size() > max_line_) {
      // The oversized line is dropped, and the reader ends.
      pending_.clear();
      scanned_ = 0;
      ended_ = true;
      return std::nullopt;
    }
    char buffer[8192];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      if (n < 0) pending_.clear();  // a read error ends the stream where it broke
      // Loops back to the end-of-stream handling, which hands out any remaining text or ends.
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace quorvane::worker
