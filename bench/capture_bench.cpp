// The capture path's cost per second of audio (48 kHz stereo in, 16 kHz mono "audio" lines out,
// two sources) against the floor of copying the same samples, and our FFT resampler against
// libswresample doing the same conversion. Divide a per-iteration time by 1 s for the share of
// one core used in real time.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sonvek/capture.hpp"
#include "sonvek/resample.hpp"
#include "src/capture/capture.hpp"
#include "tests/support/no_web_files.hpp"

using namespace quorvane;

namespace {

std::vector<float> stereo_second() {
  std::vector<float> s(48000 * 2);
  for (std::size_t i = 0; i < 48000; ++i) s[2 * i] = s[2 * i + 1] = 0.5f * std::sin(2 * M_PI * 440 * i / 48000.0);
  return s;
}

// One source for one second: 10 ms device buffers through the callback's downmix and the ring,
// 20 ms ticks of draining and resampling, one "audio" line per tick.
struct Source {
  sonvek::capture::Feed feed{std::make_shared<sonvek::capture::Ring>(sonvek::capture::kRingCapacity), {},
                             audio_io::SampleFormat::F32, 2, std::make_shared<std::atomic<std::uint64_t>>(0)};
  sonvek::recording_thread::SourceState state;
  std::vector<float> block;
  Source() {
    feed.mono.reserve(8192);
    state.consumer = feed.ring;
    state.resampler = std::move(*sonvek::resample::StreamResampler::create(48000, 16000));
    state.scratch.assign(4096, 0.0f);
    block.reserve(16000);
  }
  std::size_t second(const std::vector<float>& in) {
    std::size_t bytes = 0;
    for (std::size_t t = 0; t < 50; ++t) {
      for (int b = 0; b < 2; ++b) feed(in.data() + (t * 2 + b) * 960, 960 * sizeof(float));
      block.clear();
      state.drain_into(block);
      if (!block.empty()) bytes += capture::audio_line(Frame{"system", block, 1.7e9}).size();
    }
    return bytes;
  }
};

void CapturePath_TwoSources(benchmark::State& st) {
  auto in = stereo_second();
  Source mic, sys;
  for (auto _ : st) {
    benchmark::DoNotOptimize(mic.second(in));
    benchmark::DoNotOptimize(sys.second(in));
  }
}
BENCHMARK(CapturePath_TwoSources)->Unit(benchmark::kMicrosecond);

void CopyFloor_TwoSources(benchmark::State& st) {
  auto in = stereo_second();
  std::vector<float> out(in.size());
  for (auto _ : st)
    for (int source = 0; source < 2; ++source) {
      std::memcpy(out.data(), in.data(), in.size() * sizeof(float));
      benchmark::ClobberMemory();
    }
}
BENCHMARK(CopyFloor_TwoSources)->Unit(benchmark::kMicrosecond);

void Resampler_Fft_48k_to_16k(benchmark::State& st) {
  auto in = stereo_second();
  std::vector<float> mono(48000), out;
  for (std::size_t i = 0; i < 48000; ++i) mono[i] = in[2 * i];
  auto r = *sonvek::resample::StreamResampler::create(48000, 16000);
  out.reserve(20000);
  for (auto _ : st) {
    out.clear();
    (void)r.process(mono, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(Resampler_Fft_48k_to_16k)->Unit(benchmark::kMicrosecond);

// libswresample through its C interface, loaded at run time so the bench needs no extra link line.
void Resampler_Swresample_48k_to_16k(benchmark::State& st) {
  void* lib = dlopen("libswresample.so.4", RTLD_NOW);
  if (!lib) return st.SkipWithError("libswresample.so.4 not found");
  using Alloc = void* (*)(void*, std::int64_t, int, int, std::int64_t, int, int, int, void*);
  auto alloc = reinterpret_cast<Alloc>(dlsym(lib, "swr_alloc_set_opts"));
  auto init = reinterpret_cast<int (*)(void*)>(dlsym(lib, "swr_init"));
  auto convert = reinterpret_cast<int (*)(void*, std::uint8_t**, int, const std::uint8_t**, int)>(dlsym(lib, "swr_convert"));
  if (!alloc || !init || !convert) return st.SkipWithError("libswresample symbols missing");
  constexpr int kFlt = 3;            // AV_SAMPLE_FMT_FLT
  constexpr std::int64_t kMono = 4;  // AV_CH_LAYOUT_MONO
  void* ctx = alloc(nullptr, kMono, kFlt, 16000, kMono, kFlt, 48000, 0, nullptr);
  if (!ctx || init(ctx) < 0) return st.SkipWithError("swr_init failed");
  std::vector<float> mono(48000), out(20000);
  for (std::size_t i = 0; i < 48000; ++i) mono[i] = 0.5f * std::sin(2 * M_PI * 440 * i / 48000.0);
  for (auto _ : st) {
    // The same 1024-frame input steps the capture path uses.
    for (std::size_t at = 0; at + 1024 <= mono.size(); at += 1024) {
      const auto* src = reinterpret_cast<const std::uint8_t*>(mono.data() + at);
      auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
      benchmark::DoNotOptimize(convert(ctx, &dst, 20000, &src, 1024));
    }
  }
}
BENCHMARK(Resampler_Swresample_48k_to_16k)->Unit(benchmark::kMicrosecond);

}  // namespace
