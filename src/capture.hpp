// Capture sessions: the guard the account commands call and the end of a session.
#pragma once
#include "shell/result.hpp"
#include "src/native_state.hpp"

namespace quorvane::capture {

inline constexpr const char* kNotIdle = "Hãy dừng ghi âm trước khi đổi tài khoản";

// Nothing while no capture session exists; else kNotIdle.
Result<void> ensure_idle(NativeState& state);
// Ends the session, if any: generation, meters, recordings, queue, then the sender thread.
Result<void> end_capture(NativeState& state);

}  // namespace quorvane::capture
