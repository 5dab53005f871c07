/*
 * Checks UTF-8 and turns a streamed AI answer into text. The decoder's push gathers the data of
 * the events a chunk completes, and each event's data goes to StreamAnswer::accept. accept grows
 * the answer text, records the finish reason and notices the end mark.
 */
#include "src/ai_stream.hpp"

#include <cstdint>
#include <cstring>

#include "shell/json.hpp"

namespace quorvane::ai_stream {

namespace {

// Reads eight bytes as one word. The result is true when no byte has its high bit set, that is,
// when all eight are ASCII.
bool ascii_block(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ull) == 0;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  // Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing past
  // U+10FFFF. Runs of ASCII are skipped eight bytes at a time.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      // The eight-byte check runs only while eight bytes remain. Otherwise bytes are taken one at
      // a time.
      if (end - p >= 8 && ascii_block(p)) p += 8;
      else ++p;
      continue;
    }
    std::ptrdiff_t left = end - p;
    // The lead bytes 0x80 to 0xC1 are either continuations or would start overlong two-byte forms.
    if (c < 0xC2) return false;
    if (c < 0xE0) {
      if (left < 2 || !continuation(p[1])) return false;
      p += 2;
    } else if (c < 0xF0) {
      if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return false;
      // After 0xE0 the second byte must be at least 0xA0, which rules out overlong forms. After
      // 0xED it must be at most 0x9F, which rules out surrogates.
      if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return false;
      p += 3;
    } else if (c < 0xF5) {
      if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return false;
      // After 0xF0 the second byte must be at least 0x90, which rules out overlong forms. After
      // 0xF4 it must be at most 0x8F, which keeps the value at or below U+10FFFF.
      if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

Result<std::vector<std::string>> SseDecoder::push(std::string_view chunk) {
  std::vector<std::string> events;
  // The events are collected in the order push_each hands them over.
  auto collect = [&](std::string_view data) {
    events.emplace_back(data);
    return true;
  };
  QV_CHECK(push_each(chunk, collect));
  return events;
}

// Example: '[DONE]' sets done and returns false. '{"content":"Hi"}' appends 'Hi' and returns true.
// A non-object JSON value is ignored, and an 'error' key becomes kStreamLost. The finish reason is
// recorded even when the event has no content.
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
