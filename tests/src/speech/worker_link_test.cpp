// A speech worker that stops reading its connection: nothing that writes to it, and nothing that
// ends it, may wait for it without end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <fstream>
#include <future>

#include "src/capture/capture.hpp"
#include "src/speech/worker.hpp"
#include "tests/support/capture_fixture.hpp"
#include "tests/support/no_web_files.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/worker_fixture.hpp"

namespace quorvane::worker {
namespace {

using namespace std::chrono_literals;
using testing_support::Recorder;

// Accepts the connection, says it is connected, and never reads a byte; its receive buffer is
// small so the connection fills quickly. It ends with the test program, however that ends.
constexpr const char* kDeafWorker = R"(#!/usr/bin/env python3
import ctypes, json, signal, socket, time
ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
server.bind(("127.0.0.1", 0)); server.listen(1)
print(json.dumps({"type": "ready", "port": server.getsockname()[1]}), flush=True)
conn, _ = server.accept()
conn.sendall(b'{"type":"connected","tts_available":false,"voice_id_available":false}\n')
while True:
    time.sleep(60)
)";

// Runs `work` and waits for it at most a minute; a call that never returns fails the test program.
template <class F>
auto within_a_minute(const char* what, F work) {
  auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
  auto answer = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (answer.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return";
    std::fflush(nullptr);
    std::_Exit(1);  // the stuck call holds state this program cannot tear down
  }
  return answer.get();
}

std::string big_line(std::size_t bytes) {
  return line_of(json{{"type", "note"}, {"text", std::string(bytes, 'x')}});
}

// The process state letter of `pid`: 'Z' once it died and waits to be reaped; 0 once it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

class WorkerLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    sandbox_.install_script(kDeafWorker);
    capture::timing().monitor_tick_ms = 50;
  }
  void TearDown() override {
    (void)within_a_minute("stop_worker", [this] { return stop_worker(state_); });
    capture::wait_for_monitors();
    set_write_deadline(5s);
  }
  void start_connected() {
    ASSERT_TRUE(start_worker(state_, testing_support::host_for(recorder_)).ok());
    ASSERT_TRUE(recorder_->message("connected", 30s));
  }
  pid_t worker_pid() {
    auto slot = state_.worker.lock();
    return slot && (*slot)->has_value() ? (**slot)->pid : -1;
  }
  int link_fd() {
    auto link = state_.worker_link->lock();
    return link && (*link)->has_value() ? (**link)->fd : -1;
  }

  test::PulseServer server_;
  testing_support::Sandbox sandbox_;
  NativeState state_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(WorkerLink, AWorkerThatStopsReadingIsEndedAndToldAsOneThatDied) {
  set_write_deadline(1s);
  start_connected();
  pid_t pid = worker_pid();
  ASSERT_GT(pid, 0);
  test::MicFeed mic(server_, 440);
  ASSERT_TRUE(capture::start_capture(state_, nullptr, "microphone", std::nullopt));
  // The page goes on sending while the worker takes nothing: a send fails instead of hanging.
  bool refused = within_a_minute("send_worker", [this] {
    for (int i = 0; i < 256; ++i)
      if (!send_worker(state_, big_line(1 << 20)).ok()) return true;
    return false;
  });
  EXPECT_TRUE(refused) << "256 MiB went to a worker that reads nothing";
  ASSERT_TRUE(recorder_->wait_for(
      [](auto& seen) { return Recorder::count_in(seen, "worker-status", kConnectionClosed) == 1; }, 30s));
  EXPECT_TRUE(test::eventually([&] { return process_state(pid) == 'Z' || process_state(pid) == 0; }))
      << "the worker still runs";
  EXPECT_EQ(send_worker(state_, json{{"type", "x"}}).error(), kNotReady);
  EXPECT_TRUE(within_a_minute("stop_capture", [this] { return capture::end_capture(state_).ok(); }));
  // Like a worker that died, it is reaped by the next start, which launches a new one.
  ASSERT_TRUE(start_worker(state_, testing_support::host_for(recorder_)).ok());
  EXPECT_NE(worker_pid(), pid);
  EXPECT_TRUE(recorder_->wait_for([](auto& seen) { return Recorder::count_in(seen, "worker-status", kLoading) == 2; }, 30s));
  EXPECT_TRUE(test::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }))
      << "the old worker was not reaped";
}

TEST_F(WorkerLink, StoppingTheWorkerDoesNotWaitForAStuckWrite) {
  set_write_deadline(10min);  // only the stop can end the wait here
  start_connected();
  int fd = link_fd();  // read without the link's lock, which a stuck writer might hold
  ASSERT_GE(fd, 0);
  auto full = [fd] {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  };
  test::MicFeed mic(server_, 440);
  test::EventLog events;
  ASSERT_TRUE(capture::start_capture(state_, events.emit(), "microphone", std::nullopt));
  // Blocks are flowing to the capture sender, which will be stuck behind the writer below.
  ASSERT_TRUE(events.wait_for([](const std::string& e, const json& p) {
    return test::is_status(e, p, "microphone", "level") && p["level"].get<double>() > 0.3;
  }));
  // A page message written meanwhile; its write is stuck once it has waited for seconds on a
  // connection that takes nothing.
  std::atomic<std::int64_t> writing_since{0};  // steady-clock milliseconds; 0 between writes
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  std::thread writer([&] {
    for (int i = 0; i < 256; ++i) {
      writing_since = now_ms();
      bool ok = write_line(*state_.worker_link, big_line(1 << 20)).ok();
      writing_since = 0;
      if (!ok) return;
    }
  });
  EXPECT_TRUE(test::eventually([&] {
    std::int64_t since = writing_since;
    return since != 0 && now_ms() - since > 2000 && full();
  })) << "the connection never filled";
  EXPECT_TRUE(within_a_minute("stop_worker", [this] { return stop_worker(state_).ok(); }));
  writer.join();
  EXPECT_TRUE(capture::ensure_idle(state_));
  EXPECT_EQ(worker_pid(), -1);
}

}  // namespace
}  // namespace quorvane::worker
