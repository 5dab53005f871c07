// The AI features' hot paths, each beside its floor. Run: build/bench/ai_bench
//   SummaryAnswerFloor / SummaryAnswer: a 300-item, ~80 KB summary answer taken the whole way (find
//   the object, parse, Han scan, read the record, map the evidence, validate) against parsing the
//   same object alone. Goal: within 2.5x.
//   PartialAnswersFloor / PartialAnswers: every partial answer of a 20,000-character answer with 300
//   evidence marks (one prefix per 80 characters, as the stream grows) split by the note chat's
//   answer reader, against a bare find("[[") scan of the same prefixes. Goal: within 3x, under 1 ms
//   per update.
//   ChatInputFloor / ChatInput: the note chat's input of a note just under the size limit against
//   `dump` of the same object. Goal: within 2x.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.hpp"
#include "src/ai/han.hpp"
#include "src/ai/note_chat.hpp"
#include "src/ai/records.hpp"
#include "src/ai/summary.hpp"
#include "tests/support/no_web_files.hpp"

namespace {

using quorvane::json;
namespace ai = quorvane::ai;

constexpr int kSegments = 200;

const ai::SummaryRequest& request() {
  static const ai::SummaryRequest built = [] {
    std::vector<ai::TranscriptSegment> segments;
    for (int i = 0; i < kSegments; ++i) {
      ai::TranscriptSegment s;
      s.id = "seg-" + std::to_string(i);
      s.audio_source = "microphone";
      s.clean_text = "Chúng ta chốt lịch phát hành vào thứ Sáu";
      segments.push_back(std::move(s));
    }
    return ai::summary_request(segments, std::nullopt, std::nullopt);
  }();
  return built;
}

// The model's answer as it arrives: a sentence of prose, a fenced object of 300 items.
const std::string& answer() {
  static const std::string text = [] {
    const char* lists[] = {"keyPoints", "decisions", "tentativeDecisions", "openQuestions"};
    json summary = {{"title", "Chốt kế hoạch phát hành quý 4"}, {"tldr", "Nhóm thống nhất lịch phát hành và phân công."}};
    int item = 0;
    for (const char* list : lists) summary[list] = json::array();
    summary["unresolvedTopics"] = json::array();
    summary["actionItems"] = json::array();
    for (; item < 300; ++item) {
      json evidence = {"s" + std::to_string(item % kSegments + 1), "s" + std::to_string((item * 7) % kSegments + 1)};
      const std::string text = "Mục " + std::to_string(item) + ": nhóm thống nhất rằng bản phát hành sẽ ra mắt đúng hạn, kèm báo cáo chi tiết trước cuối tháng";
      switch (item % 6) {
        case 4:
          summary["unresolvedTopics"].push_back({{"id", "u" + std::to_string(item)}, {"text", text}, {"topic", "Ngân sách"},
                                                 {"options", {"A", "B"}}, {"status", "No final decision"},
                                                 {"evidenceIds", evidence}});
          break;
        case 5:
          summary["actionItems"].push_back({{"id", "a" + std::to_string(item)}, {"owner", "Lan"}, {"task", text},
                                            {"deadline", nullptr}, {"evidenceIds", evidence}});
          break;
        default:
          summary[lists[item % 6]].push_back({{"id", "k" + std::to_string(item)}, {"text", text}, {"evidenceIds", evidence}});
      }
    }
    return "Đây là bản tóm tắt:\n```json\n" + summary.dump(2) + "\n```";
  }();
  return text;
}

void SummaryAnswerFloor(benchmark::State& state) {
  const std::string& text = answer();
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  for (auto _ : state) {
    json value = json::parse(std::string_view(text).substr(open, close - open + 1));
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void SummaryAnswer(benchmark::State& state) {
  const std::string& text = answer();
  const ai::SummaryRequest& built = request();
  for (auto _ : state) {
    auto value = ai::parse_json_object(text);
    const bool han = quorvane::han::any_han(quorvane::han::json_strings(*value));
    auto summary = ai::summary_from_value(*value, built);
    benchmark::DoNotOptimize(han);
    benchmark::DoNotOptimize(summary);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(SummaryAnswerFloor);
BENCHMARK(SummaryAnswer);

// ---- the note chat ----

namespace note_chat = quorvane::note_chat;

std::vector<note_chat::TranscriptSegment> chat_segments(std::size_t count, const std::string& text) {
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
  const auto lines = chat_segments(200, "x");
  std::string_view text = long_answer();
  note_chat::AnswerReader reader(lines);  // as the stream's driver holds it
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
    r.segments = chat_segments(1500, "Chúng ta chốt lịch phát hành vào thứ Sáu và giao việc kiểm thử cho nhóm QA.");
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
