#include "sonvek/resample.hpp"

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <mutex>
#include <numeric>

namespace quorvane::sonvek::resample {

namespace {
std::mutex g_planner;  // FFTW's planner is not thread-safe

// Smallest 2^a * 3^b at or above n: sizes FFTW transforms fastest.
std::size_t smooth_size(std::size_t n) {
  std::size_t best = 1;
  while (best < n) best *= 2;
  for (std::size_t p3 = 1; p3 < best; p3 *= 3)
    for (std::size_t v = p3; v < best; v *= 2)
      if (v >= n) best = v;
  return best;
}

// Largest prime factor; a transform size with a large one falls back to FFTW's O(n^2) codelets.
std::size_t largest_prime(std::size_t n) {
  std::size_t largest = 1;
  for (std::size_t p = 2; p * p <= n; ++p)
    while (n % p == 0) largest = p, n /= p;
  return n > 1 ? n : largest;
}

}  // namespace

// Two ways to compute the same sub-chunk output `time_out` (2 * out_size frames, the second half
// overlapping the next sub-chunk):
// - spectral: a transform of 2 * in_size points, the filter applied as a product of spectra, the
//   bins up to out_size kept and transformed back in 2 * out_size points;
// - polyphase, for whole-number decimation when those sizes have a large prime factor (48 kHz to
//   16 kHz gives 516 = 12 * 43): the same map written as time_out[j] = sum x[n] K(D*j - n) with
//   the kernel K precomputed from the filter, split into D phases, each a short convolution done
//   in one smooth transform size, summed in the frequency domain, and one inverse transform.
struct FftResampler::Impl {
  bool polyphase = false;
  // Spectral path.
  float* time_in = nullptr;            // 2 * in_size
  fftwf_complex* spectrum = nullptr;   // max(in_size, out_size) + 1
  std::vector<std::complex<float>> filter;  // in_size + 1 bins
  // Polyphase path.
  std::size_t factor = 0, phase_len = 0, fft_len = 0, bins = 0, stride = 0;
  float* phases = nullptr;             // factor * fft_len, phase r at r * fft_len
  fftwf_complex* phase_spectra = nullptr;   // factor * stride, phase r at r * stride
  fftwf_complex* sum = nullptr;        // bins
  float* conv = nullptr;               // fft_len
  std::vector<std::complex<float>> kernel_spectra;  // factor * stride, scaled for the inverse
  // Both.
  float* time_out = nullptr;           // 2 * out_size
  fftwf_plan forward = nullptr, inverse = nullptr;
  std::vector<float> overlap;          // out_size
  std::vector<float> held;             // input waiting for a full sub-chunk
  ~Impl() {
    std::lock_guard lock(g_planner);
    if (forward) fftwf_destroy_plan(forward);
    if (inverse) fftwf_destroy_plan(inverse);
    fftwf_free(time_in);
    fftwf_free(spectrum);
    fftwf_free(time_out);
    fftwf_free(phases);
    fftwf_free(phase_spectra);
    fftwf_free(sum);
    fftwf_free(conv);
  }
};

namespace {

// The low-pass filter: windowed sinc of n taps, cut just below the lower Nyquist frequency.
std::vector<double> filter_taps(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t n) {
  double cutoff = 0.95 * 0.5 * std::min(in_rate, out_rate) / static_cast<double>(in_rate);  // cycles per input sample
  std::vector<double> taps(n);
  double centre = (static_cast<double>(n) - 1) / 2, sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double x = static_cast<double>(i) - centre;
    double sinc = x == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * x) / (M_PI * x);
    double p = n > 1 ? 2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1) : 0;
    double bh = 0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
    taps[i] = sinc * bh * bh;
    sum += taps[i];
  }
  for (auto& t : taps) t /= sum;
  return taps;
}

Result<void> plan_spectral(FftResampler::Impl& m, const std::vector<double>& taps, std::size_t n_in, std::size_t n_out) {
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
  std::fill(m.time_in, m.time_in + 2 * n_in, 0.0f);
  for (std::size_t i = 0; i < n_in; ++i) m.time_in[i] = static_cast<float>(taps[i]);
  fftwf_execute(m.forward);
  m.filter.resize(n_in + 1);
  // Scaled here once: the inverse transform is unnormalised and sized by the input side.
  for (std::size_t k = 0; k <= n_in; ++k)
    m.filter[k] = std::complex<float>(m.spectrum[k][0], m.spectrum[k][1]) / static_cast<float>(2 * n_in);
  return {};
}

Result<void> plan_polyphase(FftResampler::Impl& m, const std::vector<double>& taps, std::size_t n_in, std::size_t n_out) {
  std::size_t big = 2 * n_in, d = n_in / n_out;
  // The spectral path's map, in double: K(t) = 1/big * sum_k c_k Re(H[k] e^{2 pi i k t / big}) over
  // the kept bins 0..n_out, c_k = 2 except at 0 and n_out (what the half-spectrum inverse does).
  auto turn = [big](std::int64_t k, std::int64_t t) {
    std::int64_t r = (k * t) % static_cast<std::int64_t>(big);
    if (r < 0) r += static_cast<std::int64_t>(big);
    return 2 * M_PI * static_cast<double>(r) / static_cast<double>(big);
  };
  std::vector<std::complex<double>> h(n_out + 1);
  for (std::size_t k = 0; k <= n_out; ++k)
    for (std::size_t i = 0; i < n_in; ++i) h[k] += taps[i] * std::polar(1.0, -turn(k, i));
  auto kernel = [&](std::int64_t t) {
    double v = 0;
    for (std::size_t k = 0; k <= n_out; ++k)
      v += (k == 0 || k == n_out ? 1.0 : 2.0) * (h[k] * std::polar(1.0, turn(k, t))).real();
    return v / static_cast<double>(big);
  };
  // Phase r holds x[d*q + r], q < n_out; its kernel K(d*u - r) for u in [-(n_out-1), 2*n_out-1]
  // is stored from index 0, so conv[j + n_out - 1] is output j.
  m.factor = d;
  m.phase_len = n_out;
  std::size_t kernel_len = 3 * n_out - 1;
  m.fft_len = smooth_size(kernel_len);
  m.bins = m.fft_len / 2 + 1;
  m.stride = (m.bins + 3) / 4 * 4;  // each phase's spectrum 32-byte aligned, so FFTW keeps its SIMD codelets
  m.phases = fftwf_alloc_real(d * m.fft_len);
  m.phase_spectra = fftwf_alloc_complex(d * m.stride);
  m.sum = fftwf_alloc_complex(m.bins);
  m.conv = fftwf_alloc_real(m.fft_len);
  m.time_out = fftwf_alloc_real(2 * n_out);
  if (!m.phases || !m.phase_spectra || !m.sum || !m.conv || !m.time_out) return fail("out of memory");
  std::fill(&m.phase_spectra[0][0], &m.phase_spectra[0][0] + 2 * d * m.stride, 0.0f);
  {
    // Plans are made once per resampler, so measuring for the fastest is worth its few milliseconds.
    std::lock_guard lock(g_planner);
    int n = static_cast<int>(m.fft_len);
    m.forward = fftwf_plan_many_dft_r2c(1, &n, static_cast<int>(d), m.phases, nullptr, 1, n, m.phase_spectra,
                                        nullptr, 1, static_cast<int>(m.stride), FFTW_MEASURE);
    m.inverse = fftwf_plan_dft_c2r_1d(n, m.sum, m.conv, FFTW_MEASURE);
  }
  if (!m.forward || !m.inverse) return fail("cannot plan the transforms");
  std::fill(m.phases, m.phases + d * m.fft_len, 0.0f);
  for (std::size_t r = 0; r < d; ++r)
    for (std::size_t i = 0; i < kernel_len; ++i) {
      auto u = static_cast<std::int64_t>(i) - static_cast<std::int64_t>(n_out - 1);
      m.phases[r * m.fft_len + i] = static_cast<float>(kernel(static_cast<std::int64_t>(d) * u - static_cast<std::int64_t>(r)));
    }
  fftwf_execute(m.forward);
  m.kernel_spectra.resize(d * m.stride);
  for (std::size_t i = 0; i < d * m.stride; ++i)
    m.kernel_spectra[i] =
        std::complex<float>(m.phase_spectra[i][0], m.phase_spectra[i][1]) / static_cast<float>(m.fft_len);
  std::fill(m.phases, m.phases + d * m.fft_len, 0.0f);
  return {};
}

}  // namespace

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
  auto taps = filter_taps(in_rate, out_rate, n_in);
  m.polyphase = min_out == 1 && min_in > 1 && std::max(largest_prime(2 * n_in), largest_prime(2 * n_out)) > 7;
  QV_CHECK(m.polyphase ? plan_polyphase(m, taps, n_in, n_out) : plan_spectral(m, taps, n_in, n_out));
  m.overlap.assign(n_out, 0.0f);
  m.held.reserve(kChunk + n_in);
  return r;
}

FftResampler::~FftResampler() = default;

std::size_t FftResampler::max_output() const { return ((kChunk + in_size_ - 1) / in_size_ + 1) * out_size_; }

void FftResampler::process_sub(const float* in, std::vector<float>& out) {
  auto& m = *impl_;
  std::size_t n_in = in_size_, n_out = out_size_;
  if (m.polyphase) {
    std::size_t d = m.factor;
    for (std::size_t r = 0; r < d; ++r) {
      float* phase = m.phases + r * m.fft_len;
      for (std::size_t q = 0; q < m.phase_len; ++q) phase[q] = in[q * d + r];
    }
    fftwf_execute(m.forward);
    // Written out rather than with std::complex, whose product checks for infinities per bin.
    auto* acc = &m.sum[0][0];
    const float* x = &m.phase_spectra[0][0];
    const float* k = reinterpret_cast<const float*>(m.kernel_spectra.data());
    std::size_t n = 2 * m.bins;
    for (std::size_t b = 0; b < n; b += 2) {
      acc[b] = x[b] * k[b] - x[b + 1] * k[b + 1];
      acc[b + 1] = x[b] * k[b + 1] + x[b + 1] * k[b];
    }
    for (std::size_t r = 1; r < d; ++r) {
      const float* xr = x + 2 * r * m.stride;
      const float* kr = k + 2 * r * m.stride;
      for (std::size_t b = 0; b < n; b += 2) {
        acc[b] += xr[b] * kr[b] - xr[b + 1] * kr[b + 1];
        acc[b + 1] += xr[b] * kr[b + 1] + xr[b + 1] * kr[b];
      }
    }
    fftwf_execute(m.inverse);
    std::copy(m.conv + (m.phase_len - 1), m.conv + (m.phase_len - 1) + 2 * n_out, m.time_out);
  } else {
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
  }
  std::size_t at = out.size();
  out.resize(at + n_out);
  float* dst = out.data() + at;
  for (std::size_t i = 0; i < n_out; ++i) dst[i] = m.time_out[i] + m.overlap[i];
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
