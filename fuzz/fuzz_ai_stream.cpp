// Streamed AI answers: one body of server-sent events read whole and in chunks of every size, each
// event applied to an answer; the quick and the parsed reading of an event held to one answer, and
// the vector UTF-8 check to the bytewise one. A long-stream mode repeats the body many times and
// holds the decoder to its limit on an unfinished event.
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "src/ai/ai_stream.hpp"

using namespace quorvane::ai_stream;

namespace {

struct Read {
  bool ok = true;
  std::string error;
  std::vector<std::string> events;
  std::size_t buffered = 0;
};

Read read_whole(std::string_view body) {
  Read r;
  SseDecoder decoder;
  auto pushed = decoder.push_each(body, [&](std::string_view e) {
    r.events.emplace_back(e);
    return true;
  });
  if (!pushed) r.ok = false, r.error = pushed.error();
  r.buffered = decoder.buffered();
  return r;
}

Read read_split(std::string_view body, fuzz::Splitter& split) {
  Read r;
  SseDecoder decoder;
  auto push = [&](std::string_view chunk) {
    auto pushed = decoder.push_each(chunk, [&](std::string_view e) {
      r.events.emplace_back(e);
      return true;
    });
    if (!pushed) r.ok = false, r.error = pushed.error();
    return pushed.ok();
  };
  while (!body.empty()) {
    std::size_t n = split.next();
    // A size of 0 is a read that brought nothing; the next byte follows alone.
    if (n == 0) {
      if (!push({})) return r;
      n = 1;
    }
    auto chunk = body.substr(0, n);
    body.remove_prefix(chunk.size());
    if (!push(chunk)) return r;
  }
  r.buffered = decoder.buffered();
  return r;
}

void check_utf8(std::string_view bytes) {
  for (std::size_t skip = 0; skip < 4 && skip <= bytes.size(); ++skip) {
    auto tail = bytes.substr(skip);
    FUZZ_CHECK(valid_utf8(tail) == valid_utf8_bytewise(tail));
  }
}

// Both readings from the same starting answer must end at the same answer.
void check_readings(std::string_view data, const StreamAnswer& start) {
  StreamAnswer quick = start, parsed = start;
  auto q = quick.accept_quick(data);
  if (!q) {
    FUZZ_CHECK(quick.text == start.text && quick.finish_reason == start.finish_reason);
    return;
  }
  auto p = parsed.accept_parsed(data);
  FUZZ_CHECK(p.ok());
  FUZZ_CHECK(*p == *q);
  FUZZ_CHECK(parsed.text == quick.text);
  FUZZ_CHECK(parsed.finish_reason == quick.finish_reason);
}

// What the decoder should be holding for the event being assembled, counted line by line the plain
// way: the data lines since the last blank line.
class HeldCount {
 public:
  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (line_.size() < 5) line_.append(piece.substr(0, 5 - line_.size()));
      for (char c : piece) trailing_cr_ = c == '\r' ? trailing_cr_ + 1 : 0;
      size_ += piece.size();
      if (nl == std::string_view::npos) return;
      chunk.remove_prefix(nl + 1);
      // Trailing carriage returns do not count.
      const std::size_t size = size_ - trailing_cr_;
      if (size == 0) held_ = 0;
      else if (size >= 5 && line_ == "data:") held_ += size - 5;
      line_.clear();
      size_ = trailing_cr_ = 0;
    }
  }
  std::size_t held() const { return held_; }

 private:
  std::string line_;  // its first five bytes
  std::size_t size_ = 0;
  std::size_t trailing_cr_ = 0;
  std::size_t held_ = 0;
};

// The long stream: the body again and again, one and a half times the limit in all, in the split's
// chunks. An event that keeps growing must end the stream as too large once it passes the limit,
// not fill memory.
void long_stream(std::string_view body, fuzz::Splitter& split) {
  if (body.find("data:") == std::string_view::npos) return;
  constexpr std::size_t kFed = kMaxBuffered + kMaxBuffered / 2;
  constexpr std::size_t kSlack = 64 * 1024;
  std::string repeated;
  while (repeated.size() < 64 * 1024) repeated.append(body);
  SseDecoder decoder;
  HeldCount count;
  std::size_t fed = 0;
  while (fed < kFed) {
    std::string_view left = repeated;
    while (!left.empty() && fed < kFed) {
      auto chunk = left.substr(0, split.next() * 512 + 1);
      left.remove_prefix(chunk.size());
      fed += chunk.size();
      auto pushed = decoder.push_each(chunk, [](std::string_view) { return true; });
      if (!pushed) {
        FUZZ_CHECK(pushed.error() == kStreamTooLarge || pushed.error() == kStreamInvalid);
        return;
      }
      count.feed(chunk);
      if (count.held() > kMaxBuffered + kSlack) {
        std::fprintf(stderr, "an unfinished event holds %zu bytes of data after %zu bytes fed, and the stream goes on\n",
                     count.held(), fed);
        FUZZ_CHECK(count.held() <= kMaxBuffered + kSlack);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::uint32_t low = in.byte();
  const std::uint32_t seed = low | std::uint32_t(in.byte()) << 8;
  std::string_view body = in.rest();
  fuzz::Splitter split(seed, mode & 7);

  if (mode == 0xFF) {
    long_stream(body, split);
    return 0;
  }

  check_utf8(body);
  Read whole = read_whole(body);
  Read split_read = read_split(body, split);
  // Where the chunks end changes nothing: a bad line fails the stream either way, a good one gives
  // the same events.
  FUZZ_CHECK(whole.ok == split_read.ok);
  FUZZ_CHECK(whole.error == split_read.error);
  if (whole.ok) {
    FUZZ_CHECK(whole.events == split_read.events);
    FUZZ_CHECK(whole.buffered == split_read.buffered);
  }

  StreamAnswer answer;
  StreamAnswer started;
  started.text = "Biên bản: ";
  started.finish_reason = "length";
  for (auto& event : split_read.events) {
    check_utf8(event);
    check_readings(event, StreamAnswer{});
    check_readings(event, started);
    if (answer.done) continue;
    const std::size_t before = answer.text.size();
    auto grew = answer.accept(event);
    if (!grew) break;  // the transport ends the answer on a failing event
    FUZZ_CHECK(*grew == (answer.text.size() > before));
  }
  return 0;
}
