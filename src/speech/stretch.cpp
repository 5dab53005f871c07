/*
 * Changes the speed of a mono float stream without changing its pitch. Each frame is a
 * Hann-windowed piece of N samples, placed every G = N/2 samples. After the first frame, each
 * frame starts where, within J samples of the target position, its input best matches the natural
 * continuation of the previous frame. The target advances rate·G input samples per G output
 * samples, so output length is about input length / rate. Samples arrive through append; run_until
 * places frames as input allows; finish flushes, trims and resets.
 */
#include "src/speech/stretch.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane::stretch {

// NaN becomes the neutral rate 1.0; anything else is held to [0.5, 2], so 3.0 gives 2.0.
double clamp_rate(double rate) { return std::isnan(rate) ? 1.0 : std::clamp(rate, 0.5, 2.0); }

Stretcher::Stretcher(std::uint32_t rate) : sample_rate(rate) {
  // At 44100 Hz this gives floor(1323) = 1323, made even below as 1322, and a search radius of
  // 441; at 16000 Hz it gives 480 and 160.
  window_len = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::floor(0.03 * rate)), 16);
  // N must be even so that two windows G apart overlap exactly: periodic Hann halves at a distance
  // of N/2 sum to 1.
  window_len -= window_len % 2;
  search = static_cast<std::uint64_t>(std::floor(0.01 * rate));
  window.resize(window_len);
  for (std::uint64_t i = 0; i < window_len; ++i)
    window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(window_len)));
}

void Stretcher::reset() {
  input.clear();
  tail.clear();
  started = false;
  prev = 0;
  position = 0;
  samples_in = 0;
  samples_out = 0;
}

std::vector<float> Stretcher::run_until(std::uint64_t limit, double rate) {
  std::vector<float> out;
  const std::uint64_t N = window_len, G = N / 2, J = search;
  const double step = rate * static_cast<double>(G);
  // Resumes from the stored target position, so a later call continues the same frame sequence.
  std::uint64_t o = position > 0 ? static_cast<std::uint64_t>(std::floor(position)) : 0;
  while (o < limit) {
    std::uint64_t v = 0;
    if (!started) {
      // The first frame needs a full window of input; its first half is copied unwindowed, because
      // nothing overlaps it.
      if (input.size() < N) break;
      out.insert(out.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(G));
    } else {
      std::uint64_t natural = prev + G;
      std::uint64_t lo = o > J ? o - J : 0;
      std::uint64_t hi = o + J;
      // Waits for more input until both the natural continuation and the furthest candidate have N
      // samples available.
      if (std::max(natural, hi) + N > input.size()) break;
      float best = -3.4028235e38f;
      v = lo;
      for (std::uint64_t e = lo; e <= hi; ++e) {
        float dot = 0, energy = 0;
        // Only every other sample is compared, which halves the cost of the search.
        for (std::uint64_t j = 0; j + 1 < N; j += 2) {
          dot += input[natural + j] * input[e + j];
          energy += input[e + j] * input[e + j];
        }
        // Dividing by the candidate's own energy keeps loud candidates from winning on loudness
        // alone. The 1e-9 keeps a silent candidate from dividing by zero.
        float score = dot / std::sqrt(1e-9f + energy);
        if (score > best) {
          best = score;
          v = e;
        }
      }
      for (std::uint64_t i = 0; i < G; ++i) out.push_back(window[i] * input[v + i] + tail[i]);
    }
    tail.resize(N - G);
    // The second half of the windowed frame is kept and added to the first half of the next frame.
    for (std::uint64_t k = 0; k < N - G; ++k) tail[k] = input[v + G + k] * window[G + k];
    started = true;
    prev = v;
    position += step;
    o = static_cast<std::uint64_t>(std::floor(position));
    // Input below both the next search start and the last chosen frame is no longer needed. It is
    // dropped only once it reaches one second of samples, which limits how often the erase runs,
    // and indexes are shifted so they stay relative to the new front.
    std::uint64_t d = std::min(o > J ? o - J : 0, prev);
    if (d >= sample_rate) {
      input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(d));
      position -= static_cast<double>(d);
      prev -= d;
      o = static_cast<std::uint64_t>(std::floor(position));
    }
  }
  return out;
}

std::vector<float> Stretcher::finish(double rate) {
  if (input.empty() && tail.empty()) return {};
  std::uint64_t real = input.size();
  // Zero padding of N + 2J lets the last frames run their search, while the limit stays at the
  // real sample count.
  input.insert(input.end(), window_len + 2 * search, 0.0f);
  rate = clamp_rate(rate);
  auto out = run_until(real, rate);
  out.insert(out.end(), tail.begin(), tail.end());
  tail.clear();
  // For example, 16000 samples in at rate 2.0 with samples_out 0 expects 8000. Longer output is
  // cut to 8000; shorter output is left as it is.
  double expected = std::floor(static_cast<double>(samples_in) / rate) - static_cast<double>(samples_out);
  std::uint64_t remaining = expected > 0 ? static_cast<std::uint64_t>(expected) : 0;
  if (out.size() >= remaining) out.resize(remaining);
  reset();
  return out;
}

}  // namespace quorvane::stretch
