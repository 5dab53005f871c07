// The AI features' hot paths, each beside its floor. Run: build/bench/ai_bench
//   SummaryAnswerFloor / SummaryAnswer: a 300-item, ~80 KB summary answer taken the whole way (find
//   the object, parse, Han scan, read the record, map the evidence, validate) against parsing the
//   same object alone. Goal: within 2.5x.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.hpp"
#include "src/ai/han.hpp"
#include "src/ai/records.hpp"
#include "src/ai/summary.hpp"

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

}  // namespace
