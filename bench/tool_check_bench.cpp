// The check before every run of the link-audio tool: SHA-256 of a 35 MiB file with file_sha256,
// against `openssl dgst -sha256` of the same file (the floor; goal: within 1.2x). Prints the medians
// of several warm runs; not a test.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "src/filejobs/download_tool.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool openssl_dgst(const std::string& file) {
  std::vector<std::string> argv = {"openssl", "dgst", "-sha256", "-out", "/dev/null", file};
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "openssl", nullptr, nullptr, raw.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/qv-tool-check-XXXXXX";
  int fd = mkstemp(pattern);
  if (fd < 0) return 1;
  close(fd);
  const std::string file = pattern;
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int i = 0; i < 35; ++i) out << block;
  }
  constexpr int kRuns = 9;
  std::vector<double> ours, floor;
  std::string digest;
  for (int i = 0; i < kRuns + 1; ++i) {  // the first round warms the page cache
    auto start = Clock::now();
    auto d = quorvane::link_audio::file_sha256(file);
    auto middle = Clock::now();
    bool ok = openssl_dgst(file);
    auto end = Clock::now();
    if (!d || !ok) {
      std::fprintf(stderr, "hashing failed\n");
      std::remove(file.c_str());
      return 1;
    }
    digest = *d;
    if (i == 0) continue;
    ours.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
    floor.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
  }
  std::remove(file.c_str());
  double a = median(ours), b = median(floor);
  std::printf("tool check of 35 MiB (sha256 %s)\n", digest.c_str());
  std::printf("  file_sha256          %8.1f ms (median of %d)\n", a, kRuns);
  std::printf("  openssl dgst -sha256 %8.1f ms (median of %d)\n", b, kRuns);
  std::printf("  ratio %.2f (goal: at most 1.20)\n", a / b);
  return 0;
}
