// The native side's shut-down when the main window goes: the island window, both recordings, the
// frame queue, the worker connection and the speech worker process. The same runs on SIGTERM or
// SIGINT and before a restart, so the speech worker never outlives the application.
#pragma once

namespace quorvane::shell {
class App;
}

namespace quorvane {
struct NativeState;
}

namespace quorvane::shutdown {

// Steps on NativeState, one lock at a time; a poisoned lock skips its step only. The worker
// process is killed and reaped unless it was reaped already.
void stop_native(NativeState& state);

// Has the island window destroyed (posted), then stops the native side and the system-audio
// watcher.
void shut_down(shell::App& app);

// SIGTERM and SIGINT, handled on the main loop (never inside a signal handler): the main window is
// destroyed, which runs the shut-down, and the process ends with status 0.
void on_termination_signals(shell::App& app);

}  // namespace quorvane::shutdown
