#include "sonvek/resample.hpp"

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <mutex>
#include <numeric>

namespace quorvane::sonvek::resample {

namespace {
std::mutex g_planner;  // FFTW's planner is not thread-safe
}

struct FftResampler::Impl {
  float* time_in = nullptr;            // 2 * in_size
  fftwf_complex* spectrum = nullptr;   // max(in_size, out_size) + 1
  float* time_out = nullptr;           // 2 * out_size
  fftwf_plan forward = nullptr, inverse = nullptr;
  std::vector<std::complex<float>> filter;  // in_size + 1 bins
  std::vector<float> overlap;               // out_size
  std::vector<float> held;                  // input waiting for a full sub-chunk
  ~Impl() {
    std::lock_guard lock(g_planner);
    if (forward) fftwf_destroy_plan(forward);
    if (inverse) fftwf_destroy_plan(inverse);
    fftwf_free(time_in);
    fftwf_free(spectrum);
    fftwf_free(time_out);
  }
};

Result<std::unique_ptr<FftResampler>> FftResampler::create(std::uint32_t in_rate, std::uint32_t out_rate) {
  if (in_rate == 0 || out_rate == 0) return fail("sample rates must be > 0");
  std::uint64_t g = std::gcd(in_rate, out_rate);
  std::uint64_t min_in = in_rate / g, min_out = out_rate / g;
  std::uint64_t wanted = kChunk / kSubChunks;
  std::uint64_t units = (wanted + min_in - 1) / min_in;
  if (units == 0) units = 1;
  std::unique_ptr<FftResampler> r(new FftResampler());
  r->in_size_ = static_cast<std::size_t>(units * min_in);
  r->out_size_ = static_cast<std::size_t>(units * min_out);
  if (r->in_size_ > (1u << 22) || r->out_size_ > (1u << 22)) return fail("rate ratio too large");
  r->impl_ = std::make_unique<Impl>();
  auto& m = *r->impl_;
  std::size_t n_in = r->in_size_, n_out = r->out_size_;
  std::size_t bins = std::max(n_in, n_out) + 1;
  m.time_in = fftwf_alloc_real(2 * n_in);
  m.time_out = fftwf_alloc_real(2 * n_out);
  m.spectrum = fftwf_alloc_complex(bins);
  if (!m.time_in || !m.time_out || !m.spectrum) return fail("out of memory");
  {
    std::lock_guard lock(g_planner);
    m.forward = fftwf_plan_dft_r2c_1d(static_cast<int>(2 * n_in), m.time_in, m.spectrum, FFTW_ESTIMATE);
    m.inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(2 * n_out), m.spectrum, m.time_out, FFTW_ESTIMATE);
  }
  if (!m.forward || !m.inverse) return fail("cannot plan the transforms");
  // The low-pass filter: windowed sinc of in_size taps, cut just below the lower Nyquist frequency.
  double cutoff = 0.95 * 0.5 * std::min(in_rate, out_rate) / static_cast<double>(in_rate);  // cycles per input sample
  std::vector<double> taps(n_in);
  double centre = (static_cast<double>(n_in) - 1) / 2, sum = 0;
  for (std::size_t i = 0; i < n_in; ++i) {
    double x = static_cast<double>(i) - centre;
    double sinc = x == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * x) / (M_PI * x);
    double p = n_in > 1 ? 2 * M_PI * static_cast<double>(i) / static_cast<double>(n_in - 1) : 0;
    double bh = 0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
    taps[i] = sinc * bh * bh;
    sum += taps[i];
  }
  std::fill(m.time_in, m.time_in + 2 * n_in, 0.0f);
  for (std::size_t i = 0; i < n_in; ++i) m.time_in[i] = static_cast<float>(taps[i] / sum);
  fftwf_execute(m.forward);
  m.filter.resize(n_in + 1);
  // Scaled here once: the inverse transform is unnormalised and sized by the input side.
  for (std::size_t k = 0; k <= n_in; ++k)
    m.filter[k] = std::complex<float>(m.spectrum[k][0], m.spectrum[k][1]) / static_cast<float>(2 * n_in);
  m.overlap.assign(n_out, 0.0f);
  m.held.reserve(kChunk + n_in);
  return r;
}

FftResampler::~FftResampler() = default;

std::size_t FftResampler::max_output() const { return ((kChunk + in_size_ - 1) / in_size_ + 1) * out_size_; }

void FftResampler::process_sub(const float* in, std::vector<float>& out) {
  auto& m = *impl_;
  std::size_t n_in = in_size_, n_out = out_size_;
  std::copy(in, in + n_in, m.time_in);
  std::fill(m.time_in + n_in, m.time_in + 2 * n_in, 0.0f);
  fftwf_execute(m.forward);
  std::size_t keep = std::min(n_in, n_out);
  for (std::size_t k = 0; k <= keep; ++k) {
    std::complex<float> x(m.spectrum[k][0], m.spectrum[k][1]);
    x *= m.filter[k];
    m.spectrum[k][0] = x.real();
    m.spectrum[k][1] = x.imag();
  }
  for (std::size_t k = keep + 1; k <= n_out; ++k) m.spectrum[k][0] = m.spectrum[k][1] = 0.0f;
  fftwf_execute(m.inverse);
  for (std::size_t i = 0; i < n_out; ++i) out.push_back(m.time_out[i] + m.overlap[i]);
  std::copy(m.time_out + n_out, m.time_out + 2 * n_out, m.overlap.begin());
}

std::size_t FftResampler::process_chunk(const float* in, std::vector<float>& out) {
  auto& m = *impl_;
  std::size_t before = out.size();
  m.held.insert(m.held.end(), in, in + kChunk);
  std::size_t at = 0;
  while (m.held.size() - at >= in_size_) {
    process_sub(m.held.data() + at, out);
    at += in_size_;
  }
  m.held.erase(m.held.begin(), m.held.begin() + static_cast<std::ptrdiff_t>(at));
  return out.size() - before;
}

Result<std::size_t> resample_chunk(FftResampler& r, const float* in, std::size_t n, std::vector<float>& out) {
  if (n != kChunk) return fail("expected " + std::to_string(kChunk) + " frames, got " + std::to_string(n));
  return r.process_chunk(in, out);
}

Result<StreamResampler> StreamResampler::create(std::uint32_t in_rate, std::uint32_t out_rate) {
  StreamResampler s;
  if (in_rate == out_rate && in_rate != 0) return s;
  auto r = FftResampler::create(in_rate, out_rate);
  if (!r)
    return fail(std::to_string(in_rate) + "->" + std::to_string(out_rate) + ": " + r.error());
  s.resampler_ = std::move(*r);
  s.pending_.reserve(4096);
  s.output_.reserve(s.resampler_->max_output());
  return s;
}

Result<void> StreamResampler::process(const float* samples, std::size_t n, std::vector<float>& out) {
  if (!resampler_) {
    out.insert(out.end(), samples, samples + n);
    return {};
  }
  pending_.insert(pending_.end(), samples, samples + n);
  std::size_t at = 0;
  while (pending_.size() - at >= kChunk) {
    output_.clear();
    auto done = resample_chunk(*resampler_, pending_.data() + at, kChunk, output_);
    if (!done) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
      return fail(done.error());
    }
    out.insert(out.end(), output_.begin(), output_.end());
    at += kChunk;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return {};
}

Result<void> StreamResampler::flush(std::vector<float>& out) {
  if (!resampler_ || pending_.empty()) return {};
  pending_.resize(kChunk, 0.0f);
  output_.clear();
  auto done = resample_chunk(*resampler_, pending_.data(), kChunk, output_);
  pending_.clear();
  if (!done) return fail(done.error());
  out.insert(out.end(), output_.begin(), output_.end());
  return {};
}

}  // namespace quorvane::sonvek::resample
