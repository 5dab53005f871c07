// Streamed-answer reading throughput on a large recorded answer, against the floor of splitting the
// same bytes into lines. Run: build/bench/ai_stream_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "src/ai/ai_stream.hpp"

namespace {

using quorvane::json;

// About 8 MB of events as the AI function sends them: small Vietnamese pieces of text, CR LF line
// ends every few events, a finish reason at the end and the end mark.
const std::string& recorded() {
  static const std::string bytes = [] {
    const char* words[] = {"Cuộc họp ", "đã thống nhất ", "lịch phát hành ", "vào thứ Sáu; ", "nhóm ",
                           "sẽ gửi ", "bản nháp ", "trước 17 giờ. "};
    std::string out;
    for (std::size_t i = 0; out.size() < (8u << 20); ++i) {
      json event = {{"content", words[i % 8]}};
      out += "data: " + event.dump() + (i % 5 == 0 ? "\r\n\r\n" : "\n\n");
    }
    out += "data: {\"content\":\"\",\"finish_reason\":\"stop\"}\n\ndata: [DONE]\n\n";
    return out;
  }();
  return bytes;
}

// The body arrives in network-sized chunks.
constexpr std::size_t kChunk = 16 * 1024;

// The floor: only counts newline-ended lines across the same 16 KB chunk boundaries, carrying an
// unfinished line over in `tail`, with no event or JSON work at all.
void LineSplitFloor(benchmark::State& state) {
  const std::string& bytes = recorded();
  for (auto _ : state) {
    std::size_t lines = 0;
    std::string tail;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      // The last chunk is usually shorter, and min keeps the view inside the string: for a
      // 8,400,000-byte recording the 513th chunk would hold 8,400,000 - 8,388,608 = 11,392 bytes.
      std::string_view chunk(bytes.data() + at, std::min(kChunk, bytes.size() - at));
      tail.append(chunk);
      std::size_t pos = 0;
      // memchr searches only the part after the last newline found; `pos` moves one past each
      // newline, so each line is counted once.
      while (const void* nl = std::memchr(tail.data() + pos, '\n', tail.size() - pos)) {
        pos = static_cast<const char*>(nl) - tail.data() + 1;
        ++lines;
      }
      // Erasing once per chunk, not once per line, shifts the buffer a single time; what stays is
      // the partial line that the next chunk completes.
      tail.erase(0, pos);
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void SseDecoderOnly(benchmark::State& state) {
  const std::string& bytes = recorded();
  for (auto _ : state) {
    // A new decoder in each iteration, so no partial line buffered in one pass carries into the
    // next.
    quorvane::ai_stream::SseDecoder decoder;
    std::size_t events = 0;
    auto count = [&](std::string_view) {
      ++events;
      return true;
    };
    for (std::size_t at = 0; at < bytes.size(); at += kChunk)
      (void)decoder.push_each(std::string_view(bytes.data() + at, std::min(kChunk, bytes.size() - at)), count);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void StreamedAnswerReader(benchmark::State& state) {
  const std::string& bytes = recorded();
  for (auto _ : state) {
    quorvane::ai_stream::SseDecoder decoder;
    quorvane::ai_stream::StreamAnswer answer;
    // The callback returns true only while accept succeeds and the answer is not yet done.
    auto fold = [&](std::string_view data) { return answer.accept(data).ok() && !answer.done; };
    // The loop also checks `done`, so no further chunks are pushed once the answer reports it is
    // done.
    for (std::size_t at = 0; at < bytes.size() && !answer.done; at += kChunk)
      (void)decoder.push_each(std::string_view(bytes.data() + at, std::min(kChunk, bytes.size() - at)), fold);
    benchmark::DoNotOptimize(answer.text.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The events alone, already split, to show what folding them costs apart from the splitting.
void StreamAnswerAcceptOnly(benchmark::State& state) {
  const std::string& bytes = recorded();
  // The events are split once, outside the timed loop; emplace_back copies each event's data into
  // an owned string.
  std::vector<std::string> events;
  quorvane::ai_stream::SseDecoder decoder;
  auto keep = [&](std::string_view data) {
    events.emplace_back(data);
    return true;
  };
  for (std::size_t at = 0; at < bytes.size(); at += kChunk)
    (void)decoder.push_each(std::string_view(bytes.data() + at, std::min(kChunk, bytes.size() - at)), keep);
  for (auto _ : state) {
    quorvane::ai_stream::StreamAnswer answer;
    for (const auto& event : events)
      if (!answer.accept(event).ok() || answer.done) break;
    benchmark::DoNotOptimize(answer.text.size());
  }
  state.counters["events"] = static_cast<double>(events.size());
  // The bytes counted are the whole recording, not just the events' data, so this rate compares
  // directly with the other three benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(LineSplitFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(SseDecoderOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamedAnswerReader)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamAnswerAcceptOnly)->Unit(benchmark::kMillisecond);

}  // namespace
