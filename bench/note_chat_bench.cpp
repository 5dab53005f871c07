// The note chat's hot paths, each beside its floor. Run: build/bench/note_chat_bench
//   PartialAnswersFloor / PartialAnswers: every partial answer of a 20,000-character answer with 300
//   evidence marks (one prefix per 80 characters, as the stream grows) split by `parse_answer`,
//   against a bare find("[[") scan of the same prefixes. Goal: within 3x, under 1 ms per update.
//   ChatInputFloor / ChatInput: the chat input of a note just under the size limit against `dump`
//   of the same object. Goal: within 2x.
#include <benchmark/benchmark.h>

#include <string>

#include "src/ai/note_chat.hpp"
#include "tests/support/no_web_files.hpp"

namespace {

namespace note_chat = quorvane::note_chat;
using quorvane::json;

std::vector<note_chat::TranscriptSegment> segments(std::size_t count, const std::string& text) {
  std::vector<note_chat::TranscriptSegment> out;
  for (std::size_t i = 0; i < count; ++i) {
    note_chat::TranscriptSegment s;
    s.id = "seg-" + std::to_string(i);
    s.timestamp = "2026-03-04T09:41:00Z";
    s.audio_source = "microphone";
    s.clean_text = text;
    s.speaker = "Người nói 1";
    out.push_back(std::move(s));
  }
  return out;
}

const std::string& long_answer() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; out.size() < 20000; ++i) {
      out += "Nhóm đã thống nhất lịch phát hành vào thứ Sáu [[s" + std::to_string(i % 200 + 1) + "]]";
      out += i % 5 == 4 ? ".\n\n" : ", ";
    }
    out += "\n[[next]]\nAi phụ trách kiểm thử?\nKhi nào chốt ngân sách?\nCần chuẩn bị gì?";
    return out;
  }();
  return text;
}

std::vector<std::size_t> prefix_ends() {
  std::vector<std::size_t> ends;
  for (std::size_t at = 80; at < long_answer().size(); at += 80) ends.push_back(at);
  ends.push_back(long_answer().size());
  return ends;
}

void PartialAnswersFloor(benchmark::State& state) {
  const auto ends = prefix_ends();
  std::string_view text = long_answer();
  for (auto _ : state) {
    std::size_t found = 0;
    for (std::size_t end : ends) {
      std::string_view prefix = text.substr(0, end);
      for (std::size_t at = prefix.find("[["); at != std::string_view::npos; at = prefix.find("[[", at + 2)) ++found;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["updates"] = static_cast<double>(ends.size());
}
BENCHMARK(PartialAnswersFloor)->Unit(benchmark::kMillisecond);

void PartialAnswers(benchmark::State& state) {
  const auto ends = prefix_ends();
  const auto lines = segments(200, "x");
  std::string_view text = long_answer();
  const note_chat::AnswerReader reader(lines);  // as the stream's driver holds it
  for (auto _ : state) {
    std::size_t ids = 0;
    for (std::size_t end : ends) {
      auto parsed = reader.read(text.substr(0, end), true);
      if (parsed) ids += parsed->evidence_ids.size();
    }
    benchmark::DoNotOptimize(ids);
  }
  state.counters["updates"] = static_cast<double>(ends.size());
}
BENCHMARK(PartialAnswers)->Unit(benchmark::kMillisecond);

// A note whose chat input lands just under the limit.
const note_chat::ChatRequest& big_request() {
  static const note_chat::ChatRequest request = [] {
    note_chat::ChatRequest r;
    r.title = "Họp kế hoạch quý";
    r.question = "Nhóm đã chốt những gì?";
    r.segments = segments(1500, "Chúng ta chốt lịch phát hành vào thứ Sáu và giao việc kiểm thử cho nhóm QA.");
    while (!note_chat::chat_input(r)) r.segments.pop_back();
    return r;
  }();
  return request;
}

json same_object(const note_chat::ChatRequest& r) {
  json lines = json::array();
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const auto& s = r.segments[i];
    lines.push_back({{"id", "s" + std::to_string(i + 1)},
                     {"source", s.audio_source},
                     {"speaker", *s.speaker},
                     {"text", s.clean_text},
                     {"timestamp", s.timestamp}});
  }
  return {{"history", json::array()},
          {"note", {{"segments", lines}, {"summary", r.summary}, {"title", r.title}, {"transcript", ""}}},
          {"question", r.question}};
}

void ChatInputFloor(benchmark::State& state) {
  const json object = same_object(big_request());
  for (auto _ : state) benchmark::DoNotOptimize(object.dump());
}
BENCHMARK(ChatInputFloor)->Unit(benchmark::kMillisecond);

void ChatInput(benchmark::State& state) {
  const auto& request = big_request();
  for (auto _ : state) benchmark::DoNotOptimize(note_chat::chat_input(request));
}
BENCHMARK(ChatInput)->Unit(benchmark::kMillisecond);

}  // namespace
