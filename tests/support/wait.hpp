// Waiting in tests: a deadline, generous enough for a loaded two-core machine, polling a condition.
// A test never sleeps to prove that something happened (or did not).
#pragma once
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace quorvane::test {

inline constexpr std::chrono::seconds kDeadline{60};

// True as soon as `condition()` holds; false once `limit` has passed without it.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = kDeadline,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// The one line a test fails with when a program it runs is not installed.
inline std::optional<std::string> missing_program(const std::string& program, const std::string& package) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return std::nullopt;
  return program + " is not installed: install the Debian package " + package + " (scripts/bootstrap does)";
}

// Live (not yet ended) child processes of this process whose command line contains `text`.
inline int live_children(const std::string& text) {
  int found = 0;
  std::string me = std::to_string(::getpid());
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const auto& entry = *it;
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(after_name + 2));
    std::string state, parent;
    fields >> state >> parent;
    if (parent != me || state == "Z" || state == "X") continue;
    std::ifstream cmdline_file(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), {});
    if (cmdline.find(text) != std::string::npos) ++found;
  }
  return found;
}

// How many descriptors of this process have `file` open.
inline int descriptors_open_on(const std::filesystem::path& file) {
  int found = 0;
  std::error_code error;
  auto wanted = std::filesystem::weakly_canonical(file, error);
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(it->path(), ignored) == wanted) ++found;
  }
  return found;
}

}  // namespace quorvane::test
