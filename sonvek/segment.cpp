/*
 * Turns one track's float samples into timed, activity-checked WAV segments. TrackPipeline::push
 * fills its buffer to segment_len and hands each full buffer to deliver_segment, and finish hands
 * over any remainder as a final piece. deliver_segment drops final pieces shorter than final_min
 * and pieces the detector rejects. Otherwise it encodes 16-bit PCM and stamps UTC start and end
 * times, counted back from the call's wall time. Both methods update the pipeline's capture and
 * delivery counters, and those times depend on them.
 */
#include "sonvek/segment.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvane::sonvek {

// Any value other than 0 or 1, negative ones included, is named "system".
const char* track_name(int track) {
  switch (track) {
    case 0: return "mixed";
    case 1: return "mic";
    default: return "system";
  }
}

namespace {
// Writes little-endian, low byte first, as RIFF needs; put32 does the same over four bytes.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(v & 0xff);
  out.push_back(v >> 8);
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xff);
}
void tag(std::vector<std::uint8_t>& out, const char* t) { out.insert(out.end(), t, t + 4); }
}  // namespace

std::vector<std::uint8_t> encode::encode(const std::vector<float>& samples, std::uint32_t sample_rate,
                                         std::uint16_t channels) {
  std::vector<std::uint8_t> out;
  // Two bytes per sample whatever the channel count; channels only fills header fields.
  auto data_bytes = static_cast<std::uint32_t>(2 * samples.size());
  out.reserve(44 + data_bytes);
  tag(out, "RIFF");
  // Counts everything after this field: the 36 remaining header bytes plus the data.
  put32(out, 36 + data_bytes);
  tag(out, "WAVE");
  tag(out, "fmt ");
  put32(out, 16);
  put16(out, 1);
  put16(out, channels);
  put32(out, sample_rate);
  put32(out, sample_rate * channels * 2);
  put16(out, static_cast<std::uint16_t>(channels * 2));
  put16(out, 16);
  tag(out, "data");
  put32(out, data_bytes);
  for (float s : samples) {
    // NaN becomes silence and the cast truncates toward zero, so 0.5 gives 16383 and -1.0 gives
    // -32767.
    float c = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(c * 32767.0f)));
  }
  return out;
}

std::string segment::iso8601_utc(WallTime t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  if (since.count() < 0) since = since.zero();
  auto ms = duration_cast<milliseconds>(since).count();
  long long days = ms / 86'400'000;
  long long rest = ms % 86'400'000;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  long long z = days + 719468;
  // Epoch trace: days 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, so day 1
  // and month 1, and year 1969 becomes 1970 below.
  long long era = z / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so January and February belong to the next civil year.
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", y, m, d, rest / 3'600'000,
                rest / 60'000 % 60, rest / 1000 % 60, rest % 1000);
  return buf;
}

// Frames are 20 ms (320 samples at 16 kHz) and the dB threshold becomes a linear RMS level, e.g.
// -40 dB gives 0.01.
vad::EnergyGate::EnergyGate(std::uint32_t sample_rate, const config::EnergyGate& gate)
    : frame_len(std::max<std::size_t>(sample_rate / 50, 1)),
      threshold(static_cast<float>(std::pow(10.0, gate.threshold_db / 20.0))),
      min_active_ratio(gate.min_active_ratio) {}

// Passes when the share of frames whose RMS reaches threshold is at least min_active_ratio, with
// at least one such frame. The last frame may be shorter; e.g. 3 active of 10 passes a ratio of
// 0.25.
bool vad::EnergyGate::is_active(const std::vector<float>& samples) const {
  if (samples.empty()) return false;
  std::size_t frames = 0, active = 0;
  for (std::size_t i = 0; i < samples.size(); i += frame_len) {
    std::size_t n = std::min(frame_len, samples.size() - i);
    double sum = 0;
    for (std::size_t j = 0; j < n; ++j) sum += static_cast<double>(samples[i + j]) * samples[i + j];
    ++frames;
    if (std::sqrt(sum / static_cast<double>(n)) >= threshold) ++active;
  }
  return active > 0 && static_cast<float>(active) / static_cast<float>(frames) >= min_active_ratio;
}

bool vad::is_active(const ActivityDetector& d, const std::vector<float>& samples) {
  return std::visit([&](auto& g) { return g.is_active(samples); }, d);
}

namespace recording_thread {

TrackPipeline::TrackPipeline(int t, const config::Config& config)
    : segment_len(duration_samples(config.segment, config.sample_rate)),
      final_min(duration_samples(config.final_segment_min, config.sample_rate)),
      sample_rate(config.sample_rate),
      detector(config.energy_gate ? vad::ActivityDetector(vad::EnergyGate(config.sample_rate, *config.energy_gate))
                                  : vad::ActivityDetector(vad::KeepAll{})),
      track(t) {
  // Reservation is capped at 2^26 floats so a long segment length doesn't allocate everything up
  // front.
  buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(segment_len, 1u << 26)));
}

void TrackPipeline::push(const float* block, std::size_t n, WallTime now, bool ending, const SegmentHandler& handler) {
  samples_captured += n;
  std::size_t at = 0;
  while (at < n) {
    // E.g. with segment_len 1000, 800 buffered and n 500, 200 samples complete a segment and 300
    // start the next; every segment cut in one call shares now and ending.
    std::size_t room = static_cast<std::size_t>(segment_len - buffer.size());
    std::size_t take = std::min(room, n - at);
    buffer.insert(buffer.end(), block + at, block + at + take);
    at += take;
    if (buffer.size() >= segment_len) {
      deliver_segment(*this, buffer, now, ending, handler);
      buffer.clear();
    }
  }
}

void TrackPipeline::finish(WallTime now, const SegmentHandler& handler) {
  if (buffer.empty()) return;
  deliver_segment(*this, buffer, now, true, handler);
  buffer.clear();
}

bool deliver_segment(TrackPipeline& pipe, std::vector<float>& samples, WallTime now, bool final,
                     const SegmentHandler& handler) {
  std::uint64_t n = samples.size();
  // Counted before the drop checks so dropped segments still advance the timeline; lag is then
  // what was captured after this segment's end.
  pipe.samples_delivered += n;
  std::uint64_t lag = pipe.samples_captured > pipe.samples_delivered ? pipe.samples_captured - pipe.samples_delivered : 0;
  if (final && n < pipe.final_min) {
    report("debug", "sonvek::recording_thread",
           "final segment dropped (" + std::to_string(n) + " frames < " + std::to_string(pipe.final_min) + " min)");
    return false;
  }
  if (!vad::is_active(pipe.detector, samples)) {
    report("debug", "sonvek::recording_thread", "segment dropped (no activity)");
    return false;
  }
  Segment seg;
  seg.track = track_name(pipe.track);
  seg.wav = encode::encode(samples, pipe.sample_rate, 1);
  auto back = [&](WallTime t, std::uint64_t count) {
    auto d = std::chrono::duration_cast<WallTime::duration>(
        std::chrono::duration<double>(static_cast<double>(count) / pipe.sample_rate));
    return t - d;
  };
  // At 16000 Hz with lag 8000 and n 16000, end is now minus 0.5 s and start is end minus 1 s.
  WallTime end = back(now, lag);
  WallTime start = back(end, n);
  seg.start = segment::iso8601_utc(start);
  seg.end = segment::iso8601_utc(end);
  seg.final = final;
  ++pipe.segments_delivered;
  if (handler) handler(std::move(seg));
  return true;
}

}  // namespace recording_thread

}  // namespace quorvane::sonvek
