// Segments: each track's samples cut into fixed-length pieces, tested for activity and encoded as
// 16-bit mono WAV files with their start and end times.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "sonvek/config.hpp"

namespace quorvane::sonvek {

using WallTime = std::chrono::system_clock::time_point;

struct Segment {
  std::string track;  // "mixed", "mic" or "system"
  std::vector<std::uint8_t> wav;
  std::string start, end;  // iso8601_utc
  bool final = false;
};

using SegmentHandler = std::function<void(Segment)>;

const char* track_name(int track);

namespace encode {
std::vector<std::uint8_t> encode(const std::vector<float>& samples, std::uint32_t sample_rate, std::uint16_t channels);
}

namespace segment {
// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; instants before the epoch are written as the epoch.
std::string iso8601_utc(WallTime t);
}  // namespace segment

namespace vad {
struct KeepAll {
  bool is_active(const std::vector<float>&) const { return true; }
};
struct EnergyGate {
  std::size_t frame_len;
  float threshold;
  float min_active_ratio;
  EnergyGate(std::uint32_t sample_rate, const config::EnergyGate& gate);
  bool is_active(const std::vector<float>& samples) const;
};
using ActivityDetector = std::variant<KeepAll, EnergyGate>;
bool is_active(const ActivityDetector& d, const std::vector<float>& samples);
}  // namespace vad

namespace recording_thread {

// One track's segment state.
struct TrackPipeline {
  TrackPipeline(int track, const config::Config& config);
  // Cuts a block into segments; those completed here are final when `ending`.
  void push(const float* block, std::size_t n, WallTime now, bool ending, const SegmentHandler& handler);
  // Delivers what remains as a final segment.
  void finish(WallTime now, const SegmentHandler& handler);

  std::vector<float> buffer;
  std::uint64_t segment_len;
  std::uint64_t final_min;
  std::uint32_t sample_rate;
  vad::ActivityDetector detector;
  std::uint64_t segments_delivered = 0;
  std::uint64_t samples_delivered = 0;
  std::uint64_t samples_captured = 0;
  int track;
};

// Returns false when the segment was dropped (too short a final one, or no activity).
bool deliver_segment(TrackPipeline& pipe, std::vector<float>& samples, WallTime now, bool final,
                     const SegmentHandler& handler);

}  // namespace recording_thread

}  // namespace quorvane::sonvek
