// The desktop's side of the worker connection: the link as NativeState holds it, and whole lines
// written under its lock. The line encoding itself is shared with the worker (base/worker_line).
#pragma once
#include <optional>
#include <string_view>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "base/worker_line.hpp"
#include "src/capture/native_state.hpp"

namespace quorvane::worker {

inline constexpr const char* kNotReady = "ASR chưa sẵn sàng";

// The write side of the worker connection as NativeState holds it.
using Link = Guarded<std::optional<Connection>>;

// Writes the whole line on the link under its lock, so lines of different writers never
// interleave. Fails with kNotReady when no connection is stored, with the poisoned-lock text, or with
// the system's error text of a failed write.
Result<void> write_line(Link& link, std::string_view line);

}  // namespace quorvane::worker
