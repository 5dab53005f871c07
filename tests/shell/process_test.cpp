// Restart: the shut-down hook runs, then the process really re-executes itself. The test program
// restarts itself in a child process into the one test that reports from the new image.
#include "shell/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quorvane::shell::process;

namespace {

constexpr const char* kMark = "QV_PROCESS_TEST_RESTARTED";

TEST(ProcessTest, RestartArgumentsDropLoginFlagAndLinks) {
  EXPECT_EQ(restart_arguments({"/usr/bin/quorvane", "--hidden", "quorvane://note/1", "--verbose"}),
            (std::vector<std::string>{"/usr/bin/quorvane", "--verbose"}));
  EXPECT_EQ(restart_arguments({"quorvane"}), (std::vector<std::string>{"quorvane"}));
}

// Runs only in the re-executed image: records that it started.
TEST(ProcessTest, ReexecutedSide) {
  const char* file = std::getenv(kMark);
  if (!file) GTEST_SKIP() << "runs inside the restarted process only";
  std::ofstream(file, std::ios::app) << "after\n";
}

TEST(ProcessTest, RestartRunsTheHookThenReexecutes) {
  char pattern[] = "/tmp/qv-process-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path log = std::filesystem::path(pattern) / "log";
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(kMark, log.c_str(), 1);
    auto failed = restart({self, "--gtest_filter=ProcessTest.ReexecutedSide"},
                          [&] { std::ofstream(log, std::ios::app) << "before\n"; });
    std::_Exit(failed ? 0 : 3);  // reached only when the re-execution failed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "before\nafter\n");
  std::filesystem::remove_all(pattern);
}

}  // namespace
