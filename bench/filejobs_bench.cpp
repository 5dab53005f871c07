// `file_job_upload` of a 95 MiB file to the upload stand-in on 127.0.0.1, against the floor: the
// curl program posting the same file to the same route (`curl -X POST -T file`). Both are hashed
// and answered by the same stand-in, so the ratio is the upload's own cost: the read callback, the
// chunks, the hand-over to the blocking pool. Goals: within 1.3x wall time, resident growth under
// 16 MiB (the file is streamed, never held). Run: build/bench/filejobs_bench [rounds]
//
// The access token comes from the session in the Secret Service, so the program runs itself again
// inside a private D-Bus session with an unlocked keyring, as the note-sync benchmark does.
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shell/runtime.hpp"
#include "src/account/account.hpp"
#include "src/filejobs/file_job.hpp"
#include "src/filejobs/upload.hpp"
#include "tests/standins/backend.hpp"
#include "tests/support/no_web_files.hpp"

namespace {

using quorvane::json;
using quorvane::standins::Backend;
namespace account = quorvane::account;
namespace file_job = quorvane::file_job;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileBytes = file_job::kRelayMaxBytes;  // 95 MiB: the largest relay upload

// Runs one coroutine to completion on the runtime's io context and blocks the calling thread until
// it ends. The value comes back through the promise, and an exception thrown by the task reaches
// the completion handler, so `future.get()` rethrows it here.
template <class T>
T run(boost::asio::awaitable<T> task) {
  // The promise is shared because both the coroutine and the completion handler hold it, and
  // either one may be the one that fills it.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      quorvane::runtime::io(),
      [task = std::move(task), promise]() mutable -> boost::asio::awaitable<void> {
        promise->set_value(co_await std::move(task));
      },
      [promise](std::exception_ptr error) {
        if (error) promise->set_exception(error);
      });
  return future.get();
}

// Resident set size in KiB, from /proc/self/status.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The highest resident size seen while `work` runs, sampled every 2 ms.
template <class F>
long peak_while(F work) {
  std::atomic<bool> done{false};
  // The peak starts from the size before `work`, so a run that never grows reports about zero
  // growth instead of a stale value.
  std::atomic<long> peak{resident_kib()};
  std::thread sampler([&] {
    while (!done) {
      long now = resident_kib();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work();
  // `done` is set only after `work` returns, and `peak` is read only after the join, so the last
  // sample is counted.
  done = true;
  sampler.join();
  return peak;
}

// The vector is taken by value so the caller's order is kept. With an even count the upper middle
// is returned (4 values give index 2). The vector must not be empty; `rounds` is at least 1, so it
// never is.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run_curl(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  // In the child, `_exit(127)` after a failed exec skips the parent's cleanup. The parent then
  // sees 127, which `bench` treats as a curl failure.
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp("curl", args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Returns -1 when curl was ended by a signal instead of exiting.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int bench(int rounds) {
  for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::unsetenv(var);
  Backend backend;
  backend.use_in_environment();
  // The keychain account is named after the pid, so runs at the same time don't share a stored
  // session.
  account::set_keychain_account("quorvane-filejobs-bench-" + std::to_string(::getpid()));
  auto issued = backend.issue_session("bench@example.vn", account::now_seconds() + 24 * 3600);
  if (!account::save_session({issued.access_token, issued.refresh_token, issued.expires_at, issued.email})) {
    std::fprintf(stderr, "filejobs_bench: the session could not be stored in the keyring\n");
    return 1;
  }
  file_job::set_upload_config(file_job::UploadConfig{backend.upload_server_url()});

  // Relies on `main` having set this variable before the re-exec. The file is placed in that
  // folder, so `main`'s `remove_all` also removes it.
  std::filesystem::path file = std::filesystem::path(std::getenv("QUORVANE_BENCH_KEYRING")) / "talk.m4a";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1u << 20, '\0');
    // The block is filled with bytes that vary with their index, so the file is not all zeros.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    // `min` keeps the total at exactly `kFileBytes` when it is not a whole number of 1 MiB blocks.
    for (std::uint64_t written = 0; written < kFileBytes; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), kFileBytes - written)));
  }

  // One job is started, and every round of both sides uploads to it.
  auto started = run(file_job::file_job_start("talk.m4a", 3600.0, std::nullopt));
  if (!started) {
    std::fprintf(stderr, "filejobs_bench: no job: %s\n", started.error().c_str());
    return 1;
  }
  std::string job = (*started)["job_id"];
  // The query is built with the same arguments the upload call below passes, so both sides hit the
  // same route.
  std::string url = backend.upload_server_url() + file_job::kFunctionPath + "?" + file_job::upload_query(job, "auto", false);

  std::vector<double> floor_s, ours_s;
  long growth_kib = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    // The empty `Expect:` header stops curl from waiting for a 100-continue answer. The floor's
    // time also includes the fork and exec.
    int code = run_curl({"curl", "-sS", "-o", "/dev/null", "--noproxy", "*", "-X", "POST", "-T", file.string(), "-H",
                         "content-type: application/octet-stream", "-H", "Expect:", "-H",
                         std::string("apikey: ") + Backend::kAnonKey, "-H", "authorization: Bearer " + issued.access_token,
                         url});
    floor_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (code != 0) {
      std::fprintf(stderr, "filejobs_bench: curl failed (%d)\n", code);
      return 1;
    }

    long before = resident_kib();
    bool ok = false;
    double seconds = 0;
    long peak = peak_while([&] {
      auto t1 = Clock::now();
      ok = static_cast<bool>(run(file_job::upload(job, file.string(), "auto", false, {})));
      seconds = std::chrono::duration<double>(Clock::now() - t1).count();
    });
    if (!ok) {
      std::fprintf(stderr, "filejobs_bench: the upload failed\n");
      return 1;
    }
    ours_s.push_back(seconds);
    // The worst round's growth is kept, measured from the resident size taken just before that
    // round's upload.
    growth_kib = std::max(growth_kib, peak - before);
  }
  for (const auto& u : backend.uploads())
    if (u.received != kFileBytes) {
      std::fprintf(stderr, "filejobs_bench: an upload arrived short (%llu bytes)\n",
                   static_cast<unsigned long long>(u.received));
      return 1;
    }
  double floor = median(floor_s), ours = median(ours_s);
  std::printf("file_job_upload 95 MiB: %.3f s, curl -X POST -T floor %.3f s, ratio %.2fx (goal 1.3x)\n", ours, floor,
              ours / floor);
  std::printf("resident growth during the upload: %.1f MiB (goal under 16 MiB)\n", growth_kib / 1024.0);
  std::filesystem::remove(file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // On the first run the variable is unset. The program makes a temporary folder, names it in the
  // variable and runs itself again under a private D-Bus session with an unlocked keyring. The
  // second run finds the variable set and skips this branch.
  if (!std::getenv("QUORVANE_BENCH_KEYRING")) {
    char folder[] = "/tmp/filejobs_bench.XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    ::setenv("QUORVANE_BENCH_KEYRING", folder, 1);
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"), const_cast<char*>("sh"),
                               const_cast<char*>("-c"),
                               const_cast<char*>("echo -n bench | HOME=\"$QUORVANE_BENCH_KEYRING\" "
                                                 "XDG_DATA_HOME=\"$QUORVANE_BENCH_KEYRING/.local/share\" "
                                                 "gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                                                 "exec \"$0\" \"$@\"")};
    // `sh -c` takes the next argument as `$0`, so the absolute path of this program becomes what
    // `exec "$0" "$@"` runs, followed by the original arguments.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("dbus-run-session", args.data());
    // Reached only when `execvp` could not start `dbus-run-session`.
    std::perror("filejobs_bench: dbus-run-session");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A missing or non-numeric argument makes `atoi` return 0, which `max` raises to 1 round.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  int status = bench(rounds);
  std::error_code ignored;
  // The error code keeps `remove_all` from throwing, and the folder is also removed when `bench`
  // returned early.
  std::filesystem::remove_all(std::getenv("QUORVANE_BENCH_KEYRING"), ignored);
  return status;
}
