#include "shell/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/layout.hpp"

namespace quorvane::shell::process {

namespace {

// Descriptors the process holds without close-on-exec (the single-instance lock and socket among
// them) would survive into the new image, and the new instance would find its own lock taken.
void close_on_exec_all() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == own) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

std::vector<std::string> restart_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // A launch by the login item ("--hidden") ends quietly, and a deep link was handled already:
    // neither may repeat in the restarted process.
    if (i > 0 && (a == "--hidden" || a.rfind("quorvane:", 0) == 0)) continue;
    out.push_back(a);
  }
  return out;
}

Result<void> restart(const std::vector<std::string>& arguments, const std::function<void()>& before) {
  if (arguments.empty()) return fail("restart needs the program name");
  const std::string& program = layout::started_executable().native();
  if (program.empty()) return fail("restart failed: the program's own path is unknown");
  if (before) before();
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  close_on_exec_all();
  ::execv(program.c_str(), argv.data());
  return fail(std::string("restart failed: ") + std::strerror(errno));
}

}  // namespace quorvane::shell::process
