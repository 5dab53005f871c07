#include "src/speech/worker_protocol.hpp"

namespace quorvane::worker {

Result<void> write_line(Link& link, std::string_view line) {
  QV_TRY(held, link.lock());
  if (!held->has_value() || (*held)->fd < 0) return fail(kNotReady);
  return write_all((*held)->fd, line);
}

}  // namespace quorvane::worker
