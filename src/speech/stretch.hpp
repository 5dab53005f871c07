// Time-stretch by waveform-similarity overlap-add: changes the speed of a mono stream without
// changing its pitch. Output duration is about input duration / rate.
#pragma once
#include <cstdint>
#include <limits>
#include <vector>

namespace quorvane::stretch {

class Stretcher {
 public:
  explicit Stretcher(std::uint32_t sample_rate);
  // Places frames while floor(position) < limit and enough input is there.
  std::vector<float> run_until(std::uint64_t limit, double rate);
  // Flushes everything, trims to the expected length and resets (same rate).
  std::vector<float> finish(double rate);
  void append(const std::vector<float>& samples) {
    input.insert(input.end(), samples.begin(), samples.end());
    samples_in += samples.size();
  }

  std::uint32_t sample_rate;
  std::uint64_t window_len;  // N: 30 ms, even, at least 16
  std::uint64_t search;      // J: 10 ms each way
  std::vector<float> window;
  std::vector<float> input;
  std::vector<float> tail;
  bool started = false;
  std::uint64_t prev = 0;
  double position = 0;
  std::uint64_t samples_in = 0;
  std::uint64_t samples_out = 0;

 private:
  void reset();
};

double clamp_rate(double rate);

}  // namespace quorvane::stretch
