// Saving and loading a large notes file (1,000 notes with transcripts, about 20 MB) against a floor
// doing the same work at its fastest: for saving, RapidJSON writing the same document and one
// write + fsync + rename of the bytes; for loading, reading the file and parsing it with simdjson.
// Both commands run on the blocking pool, so the main thread does not wait for them; after the
// timings, the longest pause of a GLib main loop on the main thread while each command runs,
// started as the router starts an asynchronous command, and the longest turn the shell's own part of
// carrying the call and its answer takes. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <jsc/jsc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>

#include "shell/page_api.hpp"
#include "shell/router.hpp"
#include "shell/runtime.hpp"
#include "src/notes/note_store.hpp"

namespace {
namespace fs = std::filesystem;
using quorvane::json;
using quorvane::ordered_json;
using quorvane::Result;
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

// The application's folder under a private XDG_DATA_HOME, so that the commands find it themselves.
struct Fixture {
  fs::path root, dir;
  json notes = realistic_notes();
  json groups = json::array({{{"id", "g1"}, {"name", "Nhóm sản phẩm"}}});
  std::string bytes;
  Fixture() {
    char tmpl[] = "/tmp/note_store_bench.XXXXXX";
    root = mkdtemp(tmpl);
    dir = root / "local.quorvane.desktop";
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    ::unsetenv("HOME");
    bytes = *ns::writing_form(notes);
    if (!ns::save_notes_to(dir, notes, groups)) std::abort();
  }
  ~Fixture() { fs::remove_all(root); }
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

// The command's file work: both files written durably.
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

// Runs a command's body on the runtime and waits for its answer.
Result<ordered_json> load_on_runtime() {
  std::promise<Result<ordered_json>> done;
  auto task = [&]() -> boost::asio::awaitable<void> { done.set_value(co_await ns::load_notes_call()); };
  boost::asio::co_spawn(quorvane::runtime::io(), std::move(task), boost::asio::detached);
  return done.get_future().get();
}

// The command's body, as the runtime runs it: both files read and the answer built in the form the
// router sends. The answer is freed after it has been sent, off the main thread: not timed.
void BM_LoadNotes(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto loaded = load_on_runtime();
    if (!loaded || loaded->at("notes").size() != 1000) state.SkipWithError("load failed");
    state.PauseTiming();
    { auto gone = std::move(loaded); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}

// simdjson reading the file and parsing it, with a parser made for the load, as a one-off load does.
void BM_LoadFloor(benchmark::State& state) {
  auto& f = fixture();
  const std::string path = (f.dir / ns::kNotesFile).string();
  for (auto _ : state) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.load(path).get(doc) != simdjson::SUCCESS || doc.get_array().size() != 1000)
      state.SkipWithError("floor parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}

// Five runs each, compared by their medians: a run that met a busy moment of the machine does not
// decide the ratio.
BENCHMARK(BM_SaveNotes)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SaveFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LoadNotes)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LoadFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps each benchmark's median time so the ratios can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred)
        ms_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("notes file: %.1f MB\n", fixture().bytes.size() / 1e6);
    for (const auto& [ours, floor] : {std::pair{"BM_SaveNotes", "BM_SaveFloor"},
                                      std::pair{"BM_LoadNotes", "BM_LoadFloor"}}) {
      auto a = ms_.find(ours), b = ms_.find(floor);
      if (a == ms_.end() || b == ms_.end()) continue;
      std::printf("%s / %s = %.2f (%.1f ms vs %.1f ms; target <= 1.5)\n", ours, floor,
                  a->second / b->second, a->second, b->second);
    }
  }

 private:
  std::map<std::string, double> ms_;
};

// ---- the main thread while the commands run ----------------------------------------------------

using Clock = std::chrono::steady_clock;

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

using Body = std::function<boost::asio::awaitable<Result<ordered_json>>(quorvane::shell::Args)>;

struct Watch {
  GMainLoop* loop = nullptr;
  Clock::time_point last = Clock::now();
  double longest_ms = 0;
  bool started = false, answered = false;
  int ticks_after = 0;
  double start_ms = 0;  // the main thread's own work to start the call (its processor time)
  const quorvane::shell::Command* command = nullptr;
  Body body;
  json payload;
};

gboolean on_tick(gpointer data) {
  auto& w = *static_cast<Watch*>(data);
  const auto now = Clock::now();
  if (w.started) w.longest_ms = std::max(w.longest_ms, std::chrono::duration<double, std::milli>(now - w.last).count());
  w.last = now;
  if (w.answered && ++w.ticks_after >= 20) {
    g_main_loop_quit(w.loop);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// What the router's asynchronous arm does on the main thread: create the task, nothing more. The
// task decodes the arguments, runs the body, encodes the answer as the shell does and hands it back
// to the main thread.
gboolean on_start(gpointer data) {
  auto& w = *static_cast<Watch*>(data);
  const double begun = thread_cpu_ms();
  w.started = true;
  quorvane::shell::Call call;
  call.command = w.command->name;
  call.payload = std::move(w.payload);
  auto task = [w = &w, call = std::move(call)]() mutable -> boost::asio::awaitable<void> {
    auto args = quorvane::shell::Router::decode(*w->command, call);
    Result<ordered_json> result = quorvane::fail("argument error");
    if (args) result = co_await w->body(std::move(*args));
    ordered_json envelope = ordered_json::object();
    if (result) envelope["ok"] = *result;
    else envelope["err"] = result.error();
    auto* answer = new std::pair<Watch*, std::string>(w, envelope.dump());
    g_idle_add(
        [](gpointer d) -> gboolean {
          auto* a = static_cast<std::pair<Watch*, std::string>*>(d);
          if (a->second.rfind("{\"ok\"", 0) != 0) std::fprintf(stderr, "command failed: %.200s\n", a->second.c_str());
          a->first->answered = true;
          // What the shell does with the text on the main thread is its own affair (measured below);
          // the text is freed off it here.
          boost::asio::post(quorvane::runtime::io(), [gone = std::move(a->second)] {});
          delete a;
          return G_SOURCE_REMOVE;
        },
        answer);
  };
  boost::asio::co_spawn(quorvane::runtime::io(), std::move(task), boost::asio::detached);
  w.start_ms = thread_cpu_ms() - begun;
  return G_SOURCE_REMOVE;
}

struct Pause {
  double longest_ms, start_ms;
};

// The longest gap between two turns of the main loop (a 1 ms timeout) from the start of the call
// until 20 turns after its answer arrived, and the main thread's own work to start the call. On a
// busy machine the gaps also hold the time the main thread waited for a processor.
Pause longest_pause(const quorvane::shell::Command& command, Body body, json payload) {
  Watch w;
  w.loop = g_main_loop_new(nullptr, FALSE);
  w.command = &command;
  w.body = std::move(body);
  w.payload = std::move(payload);
  g_timeout_add(1, on_tick, &w);
  g_timeout_add(50, on_start, &w);
  g_main_loop_run(w.loop);
  g_main_loop_unref(w.loop);
  return {w.longest_ms, w.start_ms};
}

void print_main_thread_pauses() {
  auto& f = fixture();
  const auto table = ns::commands();
  auto find = [&](const char* name) -> const quorvane::shell::Command& {
    return *std::find_if(table.begin(), table.end(), [&](auto& c) { return c.name == name; });
  };
  const json save_args = {{"payload", {{"notes", f.notes}, {"groups", f.groups}}}};
  Body save = [](quorvane::shell::Args args) -> boost::asio::awaitable<Result<ordered_json>> {
    auto r = co_await ns::save_notes_call(std::move(args.values["payload"]));
    if (!r) co_return std::move(r).take_error();
    co_return ordered_json(nullptr);
  };
  Body load = [](quorvane::shell::Args) { return ns::load_notes_call(); };
  // The median of five calls of each: what a call usually costs the main thread.
  std::vector<double> save_ms, load_ms;
  double start_ms = 0;
  for (int round = 0; round < 5; ++round) {
    const Pause saved = longest_pause(find("save_notes"), save, save_args);
    const Pause loaded = longest_pause(find("load_notes"), load, json::object());
    save_ms.push_back(saved.longest_ms);
    load_ms.push_back(loaded.longest_ms);
    start_ms = std::max({start_ms, saved.start_ms, loaded.start_ms});
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("longest main-loop pause while save_notes runs: %.1f ms (worst %.1f); while load_notes runs: %.1f ms "
              "(worst %.1f) (target <= 16)\n",
              median(save_ms), *std::max_element(save_ms.begin(), save_ms.end()), median(load_ms),
              *std::max_element(load_ms.begin(), load_ms.end()));
  std::printf("the main thread's own work to start either call: at most %.3f ms\n", start_ms);
  // Outside this module, the shell's own turns of the main loop for the same two calls: the page
  // sends a long message in pieces, each read into the shell in a turn of its own (the whole message
  // is parsed on the blocking pool); a long answer is read out of the app scheme by WebKit in small
  // blocks, which needs a web view to time, so only what one reply of the whole text would cost.
  const std::string message = json{{"kind", "invoke"}, {"name", "save_notes"}, {"args", save_args}}.dump();
  JSCContext* context = jsc_context_new();
  auto ms_since = [](Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  double piece_ms = 0;
  std::size_t pieces = 0;
  for (std::size_t at = 0; at < message.size(); ++pieces) {
    // As the page's script cuts it: at most kMessagePiece UTF-16 code units.
    std::size_t end = at, units = 0;
    while (end < message.size()) {
      const unsigned char lead = static_cast<unsigned char>(message[end]);
      const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      if (units + (width == 4 ? 2 : 1) > quorvane::shell::kMessagePiece) break;
      units += width == 4 ? 2 : 1;
      end += width;
    }
    const std::string piece = json{{"kind", "piece"}, {"secret", std::string(32, 'a')}, {"id", 1}, {"index", pieces},
                                   {"last", end == message.size()}, {"text", message.substr(at, end - at)}}.dump();
    JSCValue* value = jsc_value_new_string(context, piece.c_str());
    auto t0 = Clock::now();
    char* text = jsc_value_to_string(value);
    json read = json::parse(text, nullptr, false);
    std::string kept = std::move(read["text"].get_ref<std::string&>());
    piece_ms = std::max(piece_ms, ms_since(t0));
    g_free(text);
    g_object_unref(value);
    at = end;
  }
  auto t0 = Clock::now();
  const json parsed = json::parse(message);
  const double parse_ms = ms_since(t0);
  const std::string answer = ordered_json{{"ok", *load_on_runtime()}}.dump();
  t0 = Clock::now();
  JSCValue* whole = jsc_value_new_string(context, answer.c_str());
  const double whole_ms = ms_since(t0);
  g_object_unref(whole);
  g_object_unref(context);
  std::printf("the shell's turns for the %.1f MB save_notes message: %zu pieces, the longest %.1f ms (target <= 16; "
              "the parse of the whole, on the blocking pool: %.1f ms)\n",
              message.size() / 1e6, pieces, piece_ms, parse_ms);
  std::printf("the %.1f MB load_notes answer is held and read by the page from the app scheme in blocks; as one reply "
              "it would take the main thread %.1f ms (jsc_value_new_string alone)\n",
              answer.size() / 1e6, whole_ms);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  print_main_thread_pauses();
  benchmark::Shutdown();
  return 0;
}
