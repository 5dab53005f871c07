// FFT-based synchronous resampling in fixed input chunks of 1024 frames, mono.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "sonvek/config.hpp"

namespace quorvane::sonvek::resample {

inline constexpr std::size_t kChunk = 1024;
inline constexpr std::size_t kSubChunks = 4;

// Overlap-add filtering in the frequency domain: each sub-chunk of `in_size` input frames becomes
// `out_size` output frames; the low-pass filter (squared Blackman-Harris windowed sinc) is applied
// as a product of spectra. Input not filling a sub-chunk waits for the next chunk.
class FftResampler {
 public:
  static Result<std::unique_ptr<FftResampler>> create(std::uint32_t in_rate, std::uint32_t out_rate);
  ~FftResampler();
  // The most frames one chunk can produce.
  std::size_t max_output() const;
  std::size_t in_size() const { return in_size_; }
  std::size_t out_size() const { return out_size_; }
  // Takes exactly kChunk frames, appends the output to `out`, returns how many were appended.
  std::size_t process_chunk(const float* in, std::vector<float>& out);

  struct Impl;  // transforms and buffers, opaque outside resample.cpp

 private:
  FftResampler() = default;
  void process_sub(const float* in, std::vector<float>& out);
  std::size_t in_size_ = 0, out_size_ = 0;
  std::unique_ptr<Impl> impl_;
};

Result<std::size_t> resample_chunk(FftResampler& r, const float* in, std::size_t n, std::vector<float>& out);

class StreamResampler {
 public:
  static Result<StreamResampler> create(std::uint32_t in_rate, std::uint32_t out_rate);
  // Appends the resampled samples to `out`.
  Result<void> process(const float* samples, std::size_t n, std::vector<float>& out);
  Result<void> process(const std::vector<float>& samples, std::vector<float>& out) {
    return process(samples.data(), samples.size(), out);
  }
  // Resamples what is pending, padded with zeros to one chunk, and appends the whole output.
  Result<void> flush(std::vector<float>& out);
  bool pass_through() const { return !resampler_; }
  std::size_t pending() const { return pending_.size(); }

 private:
  std::shared_ptr<FftResampler> resampler_;
  std::vector<float> pending_;
  std::vector<float> output_;
};

}  // namespace quorvane::sonvek::resample
