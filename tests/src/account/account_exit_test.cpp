// The end of the process while keychain look-ups still run on the blocking pool, whose threads are
// never joined: what those threads read must outlive the static destructors that `exit` runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/runtime.hpp"
#include "src/account/account.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace quorvane::account {
namespace {

constexpr const char* kChildVariable = "QUORVANE_TEST_EXIT_CHILD";

// In the child: keychain look-ups run on every thread of the blocking pool, and main returns once
// they have got going, with the look-ups still running.
[[noreturn]] void exit_during_look_ups() {
  static std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i)
    boost::asio::post(runtime::blocking_pool(), [] {
      for (;;) {
        (void)entry();
        done.fetch_add(1);
      }
    });
  bool started = test::eventually([] { return done.load() > 100; });
  std::exit(started ? 0 : 3);
}

TEST(AccountExit, KeychainLookUpsMayOutliveMain) {
  if (std::getenv(kChildVariable)) exit_during_look_ups();
  // The keychain must answer for a look-up to get as far as the item's name.
  ASSERT_TRUE(entry().ok()) << "no Secret Service: run inside scripts/run-tests' keyring environment";

  std::string log = testing::TempDir() + "account-exit-" + std::to_string(::getpid()) + ".log";
  std::string filter = "--gtest_filter=AccountExit.KeychainLookUpsMayOutliveMain";
  std::string exe = "/proc/self/exe";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildVariable) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, exe.c_str(), &files, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&files);
  int status = 0;
  bool ended = test::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }

  std::ifstream in(log);
  std::stringstream err;
  err << in.rdbuf();
  ::unlink(log.c_str());
  ASSERT_TRUE(ended) << "the process hung at exit\n" << err.str();
  ASSERT_TRUE(WIFEXITED(status)) << "the process died at exit (signal " << WTERMSIG(status) << ")\n" << err.str();
  EXPECT_EQ(WEXITSTATUS(status), 0) << err.str();
  EXPECT_EQ(err.str().find("AddressSanitizer"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace quorvane::account
