#include "src/ai_stream.hpp"

#include <cstdint>
#include <cstring>

#include "shell/json.hpp"

namespace quorvane::ai_stream {

namespace {

constexpr std::string_view kData = "data:";

bool ascii_block(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ull) == 0;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (end - p >= 8 && ascii_block(p)) {
      p += 8;
      continue;
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra;
    std::uint32_t min;
    std::uint32_t code;
    if ((c & 0xE0) == 0xC0) extra = 1, min = 0x80, code = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) extra = 2, min = 0x800, code = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) extra = 3, min = 0x10000, code = c & 0x07;
    else return false;
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    for (std::size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

Result<std::size_t> SseDecoder::take_lines(std::string_view bytes, std::vector<std::string>& events) {
  std::size_t pos = 0;
  for (;;) {
    const void* found = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
    if (!found) return pos;
    std::size_t nl = static_cast<const char*>(found) - bytes.data();
    std::string_view line = bytes.substr(pos, nl - pos);
    pos = nl + 1;
    if (!valid_utf8(line)) return fail(kStreamInvalid);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (data_lines_.empty()) continue;
      if (data_lines_.size() == 1) {
        events.push_back(std::move(data_lines_.front()));
      } else {
        std::string joined = std::move(data_lines_.front());
        for (std::size_t i = 1; i < data_lines_.size(); ++i) (joined += '\n') += data_lines_[i];
        events.push_back(std::move(joined));
      }
      data_lines_.clear();
    } else if (line.starts_with(kData)) {
      std::string_view value = line.substr(kData.size());
      if (value.starts_with(' ')) value.remove_prefix(1);
      data_lines_.emplace_back(value);
    }
  }
}

Result<std::vector<std::string>> SseDecoder::push(std::string_view chunk) {
  if (buffer_.size() + chunk.size() > kMaxBuffered) return fail(kStreamTooLarge);
  std::vector<std::string> events;
  if (buffer_.empty()) {
    // The common case: no tail is pending, so lines are read from the chunk itself and only the
    // new tail is copied.
    QV_TRY(used, take_lines(chunk, events));
    buffer_.assign(chunk.substr(used));
  } else {
    buffer_.append(chunk);
    QV_TRY(used, take_lines(buffer_, events));
    buffer_.erase(0, used);
  }
  return events;
}

Result<bool> StreamAnswer::accept(std::string_view data) {
  if (data == kDoneMark) {
    done = true;
    return false;
  }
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

}  // namespace quorvane::ai_stream
