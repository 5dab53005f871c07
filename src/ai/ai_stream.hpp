// The reader of a streamed AI answer: server-sent events in, answer text out. It never touches the
// network; the transport owns one decoder and one answer for the length of one request.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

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

  // The same without copying: hands each completed event's data to `sink` in stream order; the
  // view is valid only during the call. `sink` returns false to stop reading (the rest of the chunk
  // is then dropped, as the owner stops using the decoder). A chunk with an invalid line fails
  // before any of its events is handed out.
  template <class Sink>
  Result<void> push_each(std::string_view chunk, Sink&& sink);

  // Bytes held back as the unterminated tail of the stream.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  // Hands out the events of the complete lines in `lines` (which ends with a line feed).
  template <class Sink>
  bool take_lines(std::string_view lines, Sink& sink);

  // Holds one data line of the event being assembled; false once that event outgrows the limit.
  bool hold(std::string_view value);

  std::string buffer_;
  std::vector<std::string> data_lines_;
  std::size_t held_bytes_ = 0;  // in data_lines_
  bool too_large_ = false;
  std::string joined_;
  std::string carried_line_;
};

// The answer being built from the events of one streamed completion.
struct StreamAnswer {
  std::string text;
  std::optional<std::string> finish_reason;
  bool done = false;

  // Applies one event's data; true exactly when `text` grew.
  Result<bool> accept(std::string_view data);

  // The two readings `accept` chooses between, open so tests can hold them to the same answers.
  // The quick one understands only the flat objects the AI function sends and gives nullopt (having
  // changed nothing) for anything else; the parsed one goes through the JSON parser and takes all.
  std::optional<bool> accept_quick(std::string_view data);
  Result<bool> accept_parsed(std::string_view data);
};

// Well-formed UTF-8; uses vector instructions where the processor has them.
bool valid_utf8(std::string_view bytes);
// The byte-at-a-time check the vector one must agree with.
bool valid_utf8_bytewise(std::string_view bytes);

// ---- implementation of the templates ----------------------------------------------------------

template <class Sink>
bool SseDecoder::take_lines(std::string_view lines, Sink& sink) {
  // A lone data line is kept as a view while it lies in `lines`, so the usual one-line event is
  // handed out without a copy.
  std::string_view single;
  bool has_single = false;
  auto flush_single = [&] {
    bool kept = !has_single || hold(single);
    has_single = false;
    return kept;
  };
  std::size_t pos = 0;
  while (pos < lines.size()) {
    std::size_t nl = lines.find('\n', pos);
    std::string_view line = lines.substr(pos, nl - pos);
    pos = nl + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (has_single && data_lines_.empty()) {
        has_single = false;
        if (!sink(single)) return false;
        continue;
      }
      if (!flush_single()) return false;
      if (data_lines_.empty()) continue;
      joined_.clear();
      for (std::size_t i = 0; i < data_lines_.size(); ++i) {
        if (i) joined_ += '\n';
        joined_ += data_lines_[i];
      }
      data_lines_.clear();
      held_bytes_ = 0;
      if (!sink(std::string_view(joined_))) return false;
    } else if (line.size() >= 5 && line[0] == 'd' && line[1] == 'a' && line[2] == 't' && line[3] == 'a' &&
               line[4] == ':') {
      std::string_view value = line.substr(5);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (!has_single && data_lines_.empty()) {
        single = value;
        has_single = true;
      } else if (!flush_single() || !hold(value)) {
        return false;
      }
    }
  }
  return flush_single();  // the event continues in a later chunk
}

// An event's data lines are held until its blank line, so the event, not only the unfinished tail,
// is bounded: a stream of data lines that never ends an event fails instead of filling memory.
inline bool SseDecoder::hold(std::string_view value) {
  held_bytes_ += value.size() + 1;
  if (held_bytes_ + buffer_.size() > kMaxBuffered) {
    too_large_ = true;
    return false;
  }
  data_lines_.emplace_back(value);
  return true;
}

template <class Sink>
Result<void> SseDecoder::push_each(std::string_view chunk, Sink&& sink) {
  if (too_large_ || buffer_.size() + chunk.size() > kMaxBuffered) return fail(kStreamTooLarge);
  std::size_t last = chunk.rfind('\n');
  if (last == std::string_view::npos) {
    buffer_.append(chunk);
    return {};
  }
  std::string_view head = chunk.substr(0, last + 1);
  std::string_view tail = chunk.substr(last + 1);
  // Lines are checked before any event leaves, so a bad line hands out nothing of this chunk. A
  // character cannot straddle a line feed, so checking the lines together checks each of them.
  if (buffer_.empty()) {
    if (!valid_utf8(head)) return fail(kStreamInvalid);
    take_lines(head, sink);
  } else {
    // Only the first line continues the held tail; the rest is read in place, not copied.
    std::size_t first = head.find('\n');
    carried_line_.assign(buffer_).append(head.substr(0, first + 1));
    std::string_view rest = head.substr(first + 1);
    if (!valid_utf8(carried_line_) || !valid_utf8(rest)) return fail(kStreamInvalid);
    buffer_.clear();
    if (take_lines(std::string_view(carried_line_), sink)) take_lines(rest, sink);
  }
  if (too_large_) return fail(kStreamTooLarge);
  buffer_.assign(tail);
  return {};
}

}  // namespace quorvane::ai_stream
