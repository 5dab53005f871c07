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

namespace fs = std::filesystem;
using namespace quorvane::shell::process;

namespace {

constexpr const char* kMark = "QV_PROCESS_TEST_RESTARTED";
constexpr const char* kReplace = "QV_PROCESS_TEST_REPLACE";

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int wait_exit(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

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
  EXPECT_EQ(wait_exit(child), 0);
  EXPECT_EQ(read(log), "before\nafter\n");
  fs::remove_all(pattern);
}

// Runs only in a copy of this program started from a folder of its own: an update moves the
// running file away and puts a new program at its path, then the process restarts.
TEST(ProcessTest, ReplacedSide) {
  const char* folder = std::getenv(kReplace);
  if (!folder) GTEST_SKIP() << "runs inside the copy that gets replaced only";
  fs::path program = fs::path(folder) / "quorvane";
  fs::rename(program, fs::path(folder) / "quorvane.previous");
  std::ofstream(program) << "#!/bin/sh\necho \"new $*\" >> '" << folder << "/log'\n";
  fs::permissions(program, fs::perms::owner_all);
  // Were the old image restarted, it would run ReexecutedSide and write "after" instead.
  ::setenv(kMark, (fs::path(folder) / "log").c_str(), 1);
  auto failed = restart({"quorvane", "--gtest_filter=ProcessTest.ReexecutedSide"}, nullptr);
  std::_Exit(failed ? 3 : 4);
}

TEST(ProcessTest, RestartAfterReplacementRunsTheNewProgram) {
  char pattern[] = "/tmp/qv-process-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path folder = pattern;
  fs::copy_file("/proc/self/exe", folder / "quorvane");
  fs::permissions(folder / "quorvane", fs::perms::owner_all);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(kReplace, folder.c_str(), 1);
    std::string program = (folder / "quorvane").string();
    char* argv[] = {program.data(), const_cast<char*>("--gtest_filter=ProcessTest.ReplacedSide"), nullptr};
    ::execv(argv[0], argv);
    std::_Exit(5);
  }
  EXPECT_EQ(wait_exit(child), 0);
  EXPECT_EQ(read(folder / "log"), "new --gtest_filter=ProcessTest.ReexecutedSide\n");
  fs::remove_all(folder);
}

}  // namespace
