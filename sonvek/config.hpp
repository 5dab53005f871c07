// The recording engine's configuration and errors.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>

namespace quorvane::sonvek {

enum class SourceMode { Microphone = 0, System = 1, Mixed = 2, Separate = 3 };

namespace config {

struct EnergyGate {
  float threshold_db = -40.0f;  // dBFS
  float min_active_ratio = 0.0f;
};


struct Config {
  std::chrono::nanoseconds segment = std::chrono::seconds(30);
  std::chrono::nanoseconds final_segment_min = std::chrono::nanoseconds(0);
  std::uint32_t sample_rate = 16000;
  float mic_gain = 1.0f;
  float system_gain = 1.0f;
  std::optional<EnergyGate> energy_gate;
  SourceMode source = SourceMode::Microphone;
};

}  // namespace config

// A duration in samples: round half away from zero, saturating at the 64-bit range.
std::uint64_t duration_samples(std::chrono::nanoseconds d, std::uint32_t sample_rate);

namespace error {

enum class Kind { NoDevice, Device, BuildStream, DeviceLost, Resample, Encode, Vad, InvalidConfig, NotRunning,
                  WorkerPanicked, StartTimeout, Io };

struct Error {
  Kind kind;
  std::string detail;
  // The text callers show.
  std::string message() const;
};

}  // namespace error

}  // namespace quorvane::sonvek

namespace quorvane::sonvek {
// Engine diagnostics: written to stderr only when QUORVANE_AUDIO_DEBUG is set (nothing collects them).
void report(const char* level, const char* target, const std::string& text);
}  // namespace quorvane::sonvek

namespace quorvane::sonvek {
// A value or an engine error.
template <class T>
struct Outcome {
  Outcome(T v) : value(std::move(v)) {}
  Outcome(error::Error e) : error(std::move(e)) {}
  bool ok() const { return !error.has_value(); }
  std::optional<T> value;
  std::optional<error::Error> error;
};
}  // namespace quorvane::sonvek
