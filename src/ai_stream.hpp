// The reader of a streamed AI answer: server-sent events in, answer text out. It never touches the
// network; the transport owns one decoder and one answer for the length of one request.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace quorvane::ai_stream {

inline constexpr std::size_t kMaxBuffered = 1'000'000;
inline constexpr const char* kStreamTooLarge = "Dữ liệu stream quá lớn";
inline constexpr const char* kStreamInvalid = "Dữ liệu stream không hợp lệ";
inline constexpr const char* kStreamLost = "Mất kết nối khi AI đang trả lời";
inline constexpr const char* kDoneMark = "[DONE]";

// Splits the body into events. Only a line feed ends a line, so a chunk may end anywhere, even
// inside a multi-byte character.
class SseDecoder {
 public:
  // The data of every event this chunk completed, in stream order (often none), or the failure.
  Result<std::vector<std::string>> push(std::string_view chunk);

  // Bytes held back as the unterminated tail of the stream.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  // Takes the complete lines of `bytes` into `events`; returns how many bytes it consumed.
  Result<std::size_t> take_lines(std::string_view bytes, std::vector<std::string>& events);

  std::string buffer_;
  std::vector<std::string> data_lines_;
};

// The answer being built from the events of one streamed completion.
struct StreamAnswer {
  std::string text;
  std::optional<std::string> finish_reason;
  bool done = false;

  // Applies one event's data; true exactly when `text` grew.
  Result<bool> accept(std::string_view data);
};

bool valid_utf8(std::string_view bytes);

}  // namespace quorvane::ai_stream
