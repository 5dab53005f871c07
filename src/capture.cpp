/*
 * Guards account changes against a live capture and ends a session in a fixed order. The
 * generation bump stops monitors, meters go idle, and each recording is taken out under its lock
 * and stopped outside it. The frame queue is dropped before the sender thread is joined.
 */
#include "src/capture.hpp"

namespace quorvane::capture {

Result<void> ensure_idle(NativeState& state) {
  QV_TRY(frames, state.frames.lock());
  if (frames->has_value()) return fail(kNotIdle);
  return {};
}

Result<void> end_capture(NativeState& state) {
  state.capture_generation->fetch_add(1);
  for (auto* meter : {state.system_health.get(), state.microphone_health.get()})
    if (auto held = meter->lock(); held.ok()) (*held)->active = false;
  for (auto* slot : {&state.system_audio, &state.microphone}) {
    std::unique_ptr<sonvek::Recording> recording;
    {
      QV_TRY(held, slot->lock());
      recording = std::move(*held);
    }
    // Stopping here keeps the slot's lock free while the recording's thread finishes.
    recording.reset();  // stops it and waits for its thread, outside the lock
  }
  {
    QV_TRY(frames, state.frames.lock());
    frames->reset();
  }
  std::optional<std::thread> forwarder;
  {
    QV_TRY(held, state.forwarder.lock());
    forwarder = std::move(*held);
    held->reset();
  }
  if (forwarder && forwarder->joinable()) forwarder->join();
  return {};
}

}  // namespace quorvane::capture
