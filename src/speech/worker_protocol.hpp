// The desktop's side of the worker connection: the link as NativeState holds it, and whole lines
// written under its socket's write lock. The line encoding itself is shared with the worker
// (base/worker_line).
#pragma once
#include <chrono>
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

// Writes the whole line on the link, so lines of different writers never interleave. Fails with
// kNotReady when no connection is stored, with the poisoned-lock text, or with the system's error
// text of a failed write. A worker that cannot take the line within the write deadline has stopped
// reading: the socket is shut down and marked stalled, and its connection reader ends the worker.
Result<void> write_line(Link& link, std::string_view line);

// How long one line may wait for the worker to take it (5 s); tests shorten it.
void set_write_deadline(std::chrono::milliseconds deadline);

}  // namespace quorvane::worker
