// Saving and loading a large notes file (1,000 notes with transcripts, about 20 MB) against a floor
// doing the same work at its fastest: RapidJSON parsing or writing the same document, and one
// write + fsync + rename of the bytes. Both commands run on the main thread, so these times are
// also how long the window freezes. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "src/notes/note_store.hpp"

namespace {
namespace fs = std::filesystem;
using quorvane::json;
namespace ns = quorvane::note_store;

const char* kWords[] = {"chúng", "ta", "cần", "khảo", "sát", "người", "dùng", "quyết", "định", "tuần",
                        "này", "báo", "cáo", "thử", "nghiệm", "được", "không", "nhóm", "mới", "dữ",
                        "liệu", "kết", "quả", "thứ", "sáu", "họp", "tiến", "độ", "ổn", "rồi"};

std::string words(std::mt19937& r, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[r() % std::size(kWords)];
  }
  return s;
}

json bullet(std::mt19937& r, int i) {
  return {{"id", "k" + std::to_string(i)}, {"text", words(r, 14)}, {"evidenceIds", {"s1", "s4"}}};
}

json realistic_notes() {
  std::mt19937 r(7);
  json notes = json::array();
  for (int n = 0; n < 1000; ++n) {
    json segments = json::array();
    std::string transcript;
    const double start = 1714550400.0 + n * 7200.0;
    for (int k = 0; k < 24; ++k) {
      const std::string text = words(r, 28);
      segments.push_back({{"id", "seg-" + std::to_string(n) + "-" + std::to_string(k)},
                          {"timestamp", "2024-05-01T08:" + std::to_string(10 + k % 50) + ":00.000Z"},
                          {"startedAt", start + k * 6.25},
                          {"endedAt", start + k * 6.25 + 5.5},
                          {"audioSource", k % 3 ? "microphone" : "system"},
                          {"rawText", text},
                          {"cleanText", text},
                          {"speaker", "Người nói " + std::to_string(1 + k % 3)},
                          {"speakerProvisional", false}});
      transcript += "08:" + std::to_string(10 + k % 50) + " · Microphone: " + text + "\n";
    }
    json summary = {{"title", words(r, 5)},
                    {"tldr", words(r, 40)},
                    {"keyPoints", {bullet(r, 1), bullet(r, 2), bullet(r, 3)}},
                    {"decisions", {bullet(r, 4)}},
                    {"tentativeDecisions", json::array()},
                    {"unresolvedTopics", json::array()},
                    {"actionItems",
                     {{{"id", "a1"}, {"owner", "Lan"}, {"task", words(r, 10)}, {"deadline", nullptr},
                       {"evidenceIds", {"s2"}}}}},
                    {"openQuestions", {bullet(r, 5)}},
                    {"deferred", json::array()}};
    notes.push_back({{"id", "3f2b8c1e-0000-4000-8000-" + std::to_string(100000000000 + n)},
                     {"title", "Cuộc họp " + words(r, 4)},
                     {"createdAt", "2024-05-01T08:00:00.000Z"},
                     {"updatedAt", "2024-05-01T09:00:00.000Z"},
                     {"duration", 1834.25},
                     {"source", "meeting"},
                     {"groupID", n % 4 ? json(nullptr) : json("g1")},
                     {"summary", "TÓM TẮT\n• " + words(r, 60) + "\n• " + words(r, 60)},
                     {"structuredSummary", summary},
                     {"transcriptSegments", segments},
                     {"translations", {{{"entryIds", {"seg-0"}}, {"text", words(r, 30)}}}},
                     {"transcript", transcript}});
  }
  return notes;
}

struct Fixture {
  fs::path dir;
  json notes = realistic_notes();
  json groups = json::array({{{"id", "g1"}, {"name", "Nhóm sản phẩm"}}});
  std::string bytes;
  Fixture() {
    char tmpl[] = "/tmp/note_store_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    bytes = *ns::writing_form(notes);
    if (!ns::save_notes_to(dir, notes, groups)) std::abort();
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void write_fsync_rename(const fs::path& dir, const char* data, std::size_t size) {
  const fs::path tmp = dir / "floor.json.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size) || ::fsync(fd) != 0) std::abort();
  ::close(fd);
  if (::rename(tmp.c_str(), (dir / "floor.json").c_str()) != 0) std::abort();
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_SaveNotes(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!ns::save_notes_to(f.dir, f.notes, f.groups)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}

void BM_SaveFloor(benchmark::State& state) {
  auto& f = fixture();
  rapidjson::Document doc;
  doc.Parse(f.bytes.data(), f.bytes.size());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    write_fsync_rename(f.dir, buffer.GetString(), buffer.GetSize());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}

void BM_LoadNotes(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Freeing the result is part of the command's cost on the main thread.
    auto loaded = ns::load_notes_from(f.dir, std::nullopt);
    if (!loaded || loaded->notes.size() != 1000) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}

void BM_LoadFloor(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const std::string text = read_whole(f.dir / ns::kNotesFile);
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError() || doc.Size() != 1000) state.SkipWithError("floor parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}

BENCHMARK(BM_SaveNotes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SaveFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadNotes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each benchmark's mean time so the ratios can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        ms_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("notes file: %.1f MB\n", fixture().bytes.size() / 1e6);
    for (const auto& [ours, floor] : {std::pair{"BM_SaveNotes", "BM_SaveFloor"},
                                      std::pair{"BM_LoadNotes", "BM_LoadFloor"}}) {
      auto a = ms_.find(ours), b = ms_.find(floor);
      if (a == ms_.end() || b == ms_.end()) continue;
      std::printf("%s / %s = %.2f (%.1f ms vs %.1f ms; target <= 2.0)\n", ours, floor,
                  a->second / b->second, a->second, b->second);
    }
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
