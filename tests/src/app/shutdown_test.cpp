/*
 * Checks shutdown::stop_native against a NativeState holding a real sleeping child, one end of a
 * socket pair and a frame queue. Afterwards the child must be killed and reaped, each slot
 * emptied, the peer must read end of stream and the queue must give nothing. A poisoned worker
 * lock leaves the child running while the link and queue still close. A child already reaped is
 * not signalled.
 */
#include "src/app/shutdown.hpp"

#include <gtest/gtest.h>

#include "tests/support/no_web_files.hpp"
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/capture/native_state.hpp"

extern char** environ;

using namespace quorvane;

namespace {

pid_t start_sleep() {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
  EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  return pid;
}

// A failed lock makes held false, so a poisoned slot never counts as empty.
template <class T>
bool empty(Guarded<std::optional<T>>& slot) {
  auto held = slot.lock();
  return held && !**held;
}

// True once the child is gone and reaped: no zombie is left to wait for.
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

struct Running {
  NativeState state;
  pid_t worker = start_sleep();
  int peer = -1;  // the worker's end of the connection
  std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>(25);

  // The child record gets the write end of a pipe whose read end is closed at once, and the socket
  // pair's other end goes into the link slot.
  Running() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = fds[1];
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    auto worker_slot = state.worker.lock();
    (*worker_slot)->emplace(ChildProcess{worker, std::nullopt, pipe_fds[1], -1, -1});
    auto link_slot = state.worker_link->lock();
    (*link_slot)->emplace(fds[0]);
    auto frames_slot = state.frames.lock();
    (*frames_slot)->emplace(queue);
  }
  // Kills and reaps the sleeper only if stop_native left it running, so no test leaves a process
  // behind.
  ~Running() {
    if (!reaped(worker)) {
      ::kill(worker, SIGKILL);
      ::waitpid(worker, nullptr, 0);
    }
    ::close(peer);
  }
  // recv gives 0 only once the other end has closed; with MSG_DONTWAIT an open but idle link gives
  // -1 instead.
  bool link_closed() const {
    char byte;
    return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
  }
};

}  // namespace

TEST(Shutdown, KillsAndReapsTheWorkerAndClosesEverything) {
  Running r;
  shutdown::stop_native(r.state);
  EXPECT_TRUE(reaped(r.worker));
  EXPECT_TRUE(empty(r.state.worker));
  EXPECT_TRUE(empty(*r.state.worker_link));
  EXPECT_TRUE(empty(r.state.frames));
  EXPECT_TRUE(r.link_closed());
  EXPECT_FALSE(r.queue->pop());  // the queue is closed and drained
}

TEST(Shutdown, EmptySlotsAreNormal) {
  NativeState state;
  shutdown::stop_native(state);
  shutdown::stop_native(state);
  EXPECT_TRUE(empty(state.worker));
}

TEST(Shutdown, APoisonedWorkerLockLeavesTheWorkerButEndsTheRest) {
  Running r;
  r.state.worker.mark_poisoned();
  shutdown::stop_native(r.state);
  EXPECT_EQ(::kill(r.worker, 0), 0) << "the worker must be left running";
  EXPECT_TRUE(r.link_closed());
  EXPECT_FALSE(r.queue->pop());
}

TEST(Shutdown, AnAlreadyReapedWorkerIsNotSignalled) {
  NativeState state;
  pid_t pid = start_sleep();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Its id may be reused; the shut-down must not send anything to it.
  {
    auto slot = state.worker.lock();
    (*slot)->emplace(ChildProcess{pid, 9, -1, -1, -1});
  }
  shutdown::stop_native(state);
  EXPECT_TRUE(empty(state.worker));
}
