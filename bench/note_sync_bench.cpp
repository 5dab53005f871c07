// `note_sync::rpc` posting a 4 MB note record to the backend stand-in on 127.0.0.1, against the
// floor: one libcurl easy handle (kept alive between posts) posting the same bytes with the same
// headers. Both are answered by the same scripted reply, so the server's share is equal and the
// ratio is the client's own cost: serialising the record, the token, the shared client's hand-over
// and the answer's parse. Goal: within 1.3x. Run: build/bench/note_sync_bench
//
// The access token comes from the session in the Secret Service, so the program runs itself again
// inside a private D-Bus session with an unlocked keyring (dbus-run-session, gnome-keyring-daemon:
// both installed by scripts/bootstrap for the tests).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <string>

#include "shell/runtime.hpp"
#include "src/account/account.hpp"
#include "src/sync/note_sync.hpp"
#include "tests/standins/backend.hpp"

namespace {

using quorvane::json;
using quorvane::standins::Backend;
using quorvane::standins::Reply;
namespace account = quorvane::account;
namespace note_sync = quorvane::note_sync;

// The loop in record() stops once its running size estimate reaches this value. The estimate
// counts the note's own text plus each line's text and one comma, so the record ends slightly
// above it.
constexpr std::size_t kRecordBytes = 4'000'000;
// Used both for the scripted reply and for the floor's URL, so the three benchmarks post to the
// path that holds the queued answer.
const char* kPath = "/rest/v1/rpc/push_note";

const char* kWords[] = {"chúng", "ta", "cần", "khảo", "sát", "người", "dùng", "quyết", "định", "tuần",
                        "này", "báo", "cáo", "thử", "nghiệm", "được", "không", "nhóm", "mới", "dữ"};

// A meeting note's record grown with transcript lines until its JSON text is about 4 MB.
json record() {
  // A fixed seed makes every run build the same words, and so the same bytes to post.
  std::mt19937 r(11);
  json lines = json::array();
  json note = {{"format", "quorvane.note/1"}, {"id", "3f2b8c1e-0000-4000-8000-000000000001"}, {"title", "Họp tuần"},
               {"titleAuto", false}, {"createdAt", "2024-05-01T08:00:00.000Z"}, {"editedAt", "2024-05-01T09:00:00.000Z"},
               {"duration", 3600}, {"kind", "meeting"}, {"origin", "desktop"}, {"folder", nullptr},
               {"summary", "## Tóm tắt\n- Chốt lịch phát hành"}, {"chat", json::array()}};
  // The note is measured before `lines` is added. The key and brackets it gains later are not
  // counted.
  std::size_t size = note.dump().size();
  for (int i = 0; size < kRecordBytes; ++i) {
    std::string text;
    // The first word gets no leading space: for example, "ta cần …" rather than " ta cần …".
    for (int w = 0; w < 30; ++w) text += std::string(w ? " " : "") + kWords[r() % std::size(kWords)];
    json line = {{"id", "seg-" + std::to_string(i)}, {"start", i * 6.25}, {"end", i * 6.25 + 5.5}, {"text", text},
                 {"speaker", "Người nói " + std::to_string(1 + i % 3)}, {"audio", i % 3 ? "microphone" : "system"}};
    // The extra byte stands for the comma that separates this line from the next one in the array.
    size += line.dump().size() + 1;
    lines.push_back(std::move(line));
  }
  note["lines"] = std::move(lines);
  return note;
}

struct Fixture {
  Backend backend;
  json params;
  std::string body;
  std::string token;
  Fixture() {
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::unsetenv(var);
    backend.use_in_environment();
    // The process id in the account name keeps concurrent runs from sharing one keyring entry.
    account::set_keychain_account("quorvane-sync-bench-" + std::to_string(::getpid()));
    // The session expires a day after it is issued, so it stays valid for the whole run.
    auto issued = backend.issue_session("bench@example.vn", account::now_seconds() + 24 * 3600);
    // `rpc` takes its token from the stored session, so the program cannot measure anything
    // without it and exits.
    if (!account::save_session({issued.access_token, issued.refresh_token, issued.expires_at, issued.email})) {
      std::fprintf(stderr, "note_sync_bench: the session could not be stored in the keyring\n");
      std::exit(1);
    }
    // The floor sends this same token in its own authorization header, so both clients send the
    // same headers.
    token = issued.access_token;
    params = {{"p_note", "3f2b8c1e-0000-4000-8000-000000000001"}, {"p_base_rev", 0}, {"p_body", record()},
              {"p_deleted", nullptr}, {"p_device", "desktop"}};
    // The request is serialised once here. The floor posts this text, `rpc_text` posts a copy of
    // it, and every benchmark uses its size as the bytes processed.
    body = params.dump();
  }
  // The session stays in the private keyring, which goes with its D-Bus session.
  void next_answer() {
    // Removes earlier exchanges and queues one 200 answer with rev 1 for the next post. Each
    // benchmark calls this before every iteration, with timing paused.
    backend.clear_exchanges();
    backend.queue_reply(kPath, Reply::json_body(200, json{{"rev", 1}}));
  }
};

Fixture& fixture() {
  // Built on first use, inside a benchmark, so this happens after `main` has re-executed under the
  // keyring and called curl_global_init.
  static Fixture f;
  return f;
}

// Spawns the task on the shared runtime and blocks the calling thread on the future until the task
// finishes.
template <class T>
T run(boost::asio::awaitable<T> task) {
  // The promise is held in a shared_ptr because both the coroutine and the completion handler
  // reach it.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(quorvane::runtime::io(), [task = std::move(task), promise]() mutable -> boost::asio::awaitable<void> {
    promise->set_value(co_await std::move(task));
  }, [promise](std::exception_ptr error) {
    // On success the handler receives a null exception_ptr and the value is already set. An
    // exception from the task is stored, so `future.get()` rethrows it.
    if (error) promise->set_exception(error);
  });
  return future.get();
}

void BM_NoteSyncRpc(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The reply queueing and the 4 MB copy of the parameters are kept out of the measured time.
    state.PauseTiming();
    f.next_answer();
    json params = f.params;  // the command owns the record it was handed
    state.ResumeTiming();
    auto answer = run(note_sync::rpc("push_note", std::move(params)));
    if (!answer || (*answer)["rev"] != 1) state.SkipWithError("the push failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.body.size()));
}

// The same call with the record already written: the transport's share alone.
void BM_NoteSyncRpcText(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.next_answer();
    // This copy is also taken outside the timed part, because `rpc_text` takes ownership of its
    // text.
    std::string text = f.body;
    state.ResumeTiming();
    auto answer = run(note_sync::rpc_text("push_note", std::move(text)));
    if (!answer || (*answer)["rev"] != 1) state.SkipWithError("the push failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.body.size()));
}

// This is libcurl's write callback: it appends each block of the answer. Returning the full byte
// count tells libcurl that every byte was taken.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_CurlFloor(benchmark::State& state) {
  auto& f = fixture();
  // A single handle is reused on every iteration, so its connection stays alive between posts.
  CURL* easy = curl_easy_init();
  std::string url = f.backend.base_url() + kPath;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type: application/json");
  headers = curl_slist_append(headers, (std::string("apikey: ") + Backend::kAnonKey).c_str());
  headers = curl_slist_append(headers, ("authorization: Bearer " + f.token).c_str());
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // libcurl does not copy POSTFIELDS. The body lives in the static fixture, so it outlives the
  // handle.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, f.body.data());
  // Giving the size explicitly means libcurl does not call strlen on the body.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(f.body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  for (auto _ : state) {
    state.PauseTiming();
    f.next_answer();
    answer.clear();
    state.ResumeTiming();
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 || json::parse(answer)["rev"] != 1) state.SkipWithError("the floor's push failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.body.size()));
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}

// Real time is measured because the work runs on the runtime's threads, which the main thread's
// CPU time would not count.
BENCHMARK(BM_CurlFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NoteSyncRpc)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NoteSyncRpcText)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The key is the full benchmark name, including its option suffix. Changing the registrations
    // changes the names that `main` looks up.
    for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // On the first start the variable is unset, so the program sets it and re-executes itself under
  // a private D-Bus session. The second start sees the variable and runs the benchmarks.
  if (!std::getenv("QUORVANE_BENCH_KEYRING")) {
    char folder[] = "/tmp/note_sync_bench.XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    ::setenv("QUORVANE_BENCH_KEYRING", folder, 1);
    // The shell pipes a password into the keyring daemon, which keeps its files in the temporary
    // folder. Then it execs `$0`, which is this binary's path, with the original arguments as
    // `$@`.
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"), const_cast<char*>("sh"),
                               const_cast<char*>("-c"),
                               const_cast<char*>("echo -n bench | HOME=\"$QUORVANE_BENCH_KEYRING\" "
                                                 "XDG_DATA_HOME=\"$QUORVANE_BENCH_KEYRING/.local/share\" "
                                                 "gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                                                 "exec \"$0\" \"$@\"")};
    // /proc/self/exe yields the running binary's path however the program was started.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("dbus-run-session", args.data());
    // This line is reached only if execvp failed.
    std::perror("note_sync_bench: dbus-run-session");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A missing entry reads as 0, and the check below then skips the ratio line.
  double floor = reporter.times["BM_CurlFloor/min_time:2.000/real_time"];
  double ours = reporter.times["BM_NoteSyncRpc/min_time:2.000/real_time"];
  if (floor > 0 && ours > 0)
    std::printf("note_sync::rpc 4 MB push: %.2f ms, libcurl floor %.2f ms, ratio %.2fx (goal 1.3x)\n", ours, floor,
                ours / floor);
  // The error_code overload keeps a failed removal from throwing at exit.
  std::error_code ignored;
  std::filesystem::remove_all(std::getenv("QUORVANE_BENCH_KEYRING"), ignored);
  return 0;
}
