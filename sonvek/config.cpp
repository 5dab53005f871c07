/*
 * Holds the engine's shared helpers: a duration converted to a sample count, the text shown for
 * each error kind, and diagnostic lines gated by an environment variable.
 */
#include "sonvek/config.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include "base/log.hpp"

namespace quorvane::sonvek {

std::uint64_t duration_samples(std::chrono::nanoseconds d, std::uint32_t sample_rate) {
  // Exact integer arithmetic: halves round away from zero, and nanosecond counts are exact.
  if (d.count() <= 0) return 0;
  // The 128-bit product cannot overflow for any positive nanosecond count. For example, 31,250 ns
  // at 16000 Hz gives 500,000,000 + 500,000,000, which divides to exactly 1 sample, so the half
  // rounds up.
  unsigned __int128 scaled = static_cast<unsigned __int128>(d.count()) * sample_rate + 500'000'000u;
  unsigned __int128 samples = scaled / 1'000'000'000u;
  if (samples > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(samples);
}

std::string error::Error::message() const {
  switch (kind) {
    case Kind::NoDevice: return "no " + detail + " device available";
    case Kind::Device: return "audio device error: " + detail;
    case Kind::BuildStream: return "could not build audio stream: " + detail;
    case Kind::DeviceLost: return "audio device lost during recording: " + detail;
    case Kind::Resample: return "resampler error: " + detail;
    case Kind::Encode: return "encoding error: " + detail;
    case Kind::Vad: return "voice activity detector error: " + detail;
    case Kind::InvalidConfig: return "invalid configuration: " + detail;
    case Kind::NotRunning: return "recording is not running";
    case Kind::WorkerPanicked: return "recording worker thread panicked (the handler likely panicked)";
    case Kind::StartTimeout: return "timed out starting audio capture";
    case Kind::Io: return "io error: " + detail;
  }
  // This line is reached only for a kind value that has no case above.
  return detail;
}

void report(const char* level, const char* target, const std::string& text) {
  // The variable is read once, on the first call; changing it later has no effect on this process.
  static const bool enabled = std::getenv("QUORVANE_AUDIO_DEBUG") != nullptr;
  if (enabled) log_line(std::string(level) + " " + target + ": " + text);
}

}  // namespace quorvane::sonvek
