/*
 * Writes prefixed diagnostic lines to standard error and logs exceptions from tasks nobody awaits.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvane {

void log_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 12);
  line += "[quorvane] ";
  line += text;
  line += '\n';
  std::string_view rest = line;
  // Retries partial writes and EINTR; any other error, or a zero-byte write, drops the rest of the
  // line.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace quorvane

namespace quorvane {

void log_escaped(const char* task, std::exception_ptr error) {
  try {
    // Rethrowing is the only way to reach the message; non-standard exceptions are logged without
    // text.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log_line(std::string(task) + " failed: " + e.what());
  } catch (...) {
    log_line(std::string(task) + " failed");
  }
}

}  // namespace quorvane
