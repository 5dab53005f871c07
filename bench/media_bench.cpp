// Compaction's CPU time on ten minutes of audio against the usual tools doing the same work:
// the Ogg Opus encode of 16 kHz mono against ffmpeg's libopus and opusenc at 24 kbit/s in 20 ms
// frames, the resampler alone against ffmpeg bringing 48 kHz to 16 kHz, the same from a 10-minute
// stereo AAC file (decode included), and a 120 s sound stretch cut out of a 2-hour MP4 as ADTS
// against ffmpeg copying the same range. Every figure is CPU seconds (ours on this thread, the
// tools' from their rusage); the ratios are printed at the end. The media files are made with
// ffmpeg when the benchmark runs.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "src/filejobs/stretches.hpp"
#include "src/live/compact.hpp"

extern char** environ;

using namespace quorvane;

namespace {

constexpr std::size_t kSeconds = 600;

// Speech-like material, so the encoders take it for speech: syllables of about 200 ms, each a vowel
// (a glottal pulse train, its pitch gliding, through three formant resonators) or a fricative
// (noise through a high resonator), under a syllable envelope, with pauses between phrases.
std::vector<float> signal(std::uint32_t rate) {
  struct Resonator {
    double b0 = 0, a1 = 0, a2 = 0, y1 = 0, y2 = 0;
    void tune(double hz, double bandwidth, double rate) {
      const double r = std::exp(-std::numbers::pi * bandwidth / rate);
      a1 = 2 * r * std::cos(2 * std::numbers::pi * hz / rate);
      a2 = -r * r;
      b0 = 1 - r;
    }
    double operator()(double x) {
      const double y = b0 * x + a1 * y1 + a2 * y2;
      y2 = y1;
      y1 = y;
      return y;
    }
  };
  static constexpr double kVowels[][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240},
                                          {530, 1840, 2480}, {570, 840, 2410}, {440, 1020, 2240}};
  std::vector<float> out(kSeconds * rate);
  std::mt19937 random(11);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  Resonator formants[3], hiss;
  hiss.tune(std::min(4500.0, rate * 0.4), 2000, rate);
  const auto syllable = static_cast<std::size_t>(0.2 * rate);
  double phase = 0, pitch = 120;
  bool voiced = true, pause = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t at = i % syllable;
    if (at == 0) {
      pause = uniform(random) < 0.12;
      voiced = uniform(random) < 0.75;
      const auto& vowel = kVowels[static_cast<std::size_t>(uniform(random) * 6) % 6];
      for (int f = 0; f < 3; ++f) formants[f].tune(vowel[f], 80 + 40 * f, rate);
      pitch = 100 + 80 * uniform(random);
    }
    const double envelope = pause ? 0.0 : std::pow(std::sin(std::numbers::pi * at / syllable), 2);
    double v = 0;
    if (voiced) {
      phase += (pitch + 20.0 * at / syllable) / rate;
      const double pulse = phase >= 1.0 ? 1.0 : 0.0;
      if (phase >= 1.0) phase -= 1.0;
      v = 6 * (formants[0](pulse) + 0.6 * formants[1](pulse) + 0.3 * formants[2](pulse));
    } else {
      v = 0.8 * hiss(uniform(random) * 2 - 1);
    }
    const double sample = std::clamp(0.5 * envelope * v + 0.002 * (uniform(random) * 2 - 1), -1.0, 1.0);
    // Whole 16-bit steps, so the WAV file the tools read holds exactly these samples.
    out[i] = static_cast<float>(std::round(sample * 32767.0) / 32767.0);
  }
  return out;
}

void put(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int b = 0; b < bytes; ++b) out.put(static_cast<char>(value >> (8 * b)));
}

// A file of ours in the temporary folder, named after this process.
std::filesystem::path scratch(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("quorvane-media-bench-" + std::to_string(getpid()) + "-" + name);
}

std::filesystem::path wav_of(const std::vector<float>& samples, std::uint32_t rate, const std::string& name) {
  const auto path = scratch(name);
  std::ofstream out(path, std::ios::binary);
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put(out, 36 + data, 4);
  out.write("WAVEfmt ", 8);
  put(out, 16, 4);
  put(out, 1, 2);  // PCM
  put(out, 1, 2);  // mono
  put(out, rate, 4);
  put(out, rate * 2, 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out.write("data", 4);
  put(out, data, 4);
  for (float v : samples) put(out, static_cast<std::uint32_t>(static_cast<std::int16_t>(std::lround(v * 32767.0f))), 2);
  return path;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs a tool to its end; its CPU seconds (user and system), or a negative value when it failed.
double tool_cpu_seconds(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The mean CPU seconds of each benchmark, for the ratios printed at exit.
struct Ratios {
  std::map<std::string, double> mean;
  ~Ratios() {
    auto ratio = [&](const char* ours, const char* theirs) {
      if (mean.contains(ours) && mean.contains(theirs) && mean[theirs] > 0)
        std::printf("%s / %s: %.2f (%.2f s against %.2f s of CPU)\n", ours, theirs, mean[ours] / mean[theirs],
                    mean[ours], mean[theirs]);
    };
    ratio("OpusOf", "FfmpegLibopus");
    ratio("OpusOf", "Opusenc");
    ratio("Resampled48k", "FfmpegResample48k");
    ratio("DecodedResampled48k", "FfmpegResample48k");
    ratio("DecodedResampledAac48k", "FfmpegResampleAac48k");
    ratio("StretchOf2h", "FfmpegStretch2h");
    std::error_code ignored;
    for (const char* name : {"16k.wav", "48k.wav", "48k-stereo.m4a", "2h-audio.m4a", "2h.mp4"})
      std::filesystem::remove(scratch(name), ignored);
  }
} ratios;

void record(benchmark::State& st, const char* name, double total, std::size_t runs) {
  if (runs > 0) ratios.mean[name] = total / static_cast<double>(runs);
  st.counters["realtime_x"] = benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(runs) / total);
}

const std::vector<float>& speech16k() {
  static const std::vector<float> samples = signal(16000);
  return samples;
}

const std::filesystem::path& speech16k_wav() {
  static const std::filesystem::path path = wav_of(speech16k(), 16000, "16k.wav");
  return path;
}

// opus_of over the same WAV file the tools read: its decode, the (no-op) resample and the encode.
void OpusOf(benchmark::State& st) {
  std::ifstream in(speech16k_wav(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  double total = 0;
  std::size_t runs = 0, size = 0;
  for (auto _ : st) {
    const double start = thread_cpu_seconds();
    const auto ogg = compact::opus_of(bytes, "wav");
    const double spent = thread_cpu_seconds() - start;
    if (!ogg) return st.SkipWithError("opus_of gave nothing");
    size = ogg->size();
    st.SetIterationTime(spent);
    total += spent;
    ++runs;
  }
  st.counters["bytes"] = static_cast<double>(size);
  record(st, "OpusOf", total, runs);
}
BENCHMARK(OpusOf)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void run_tool(benchmark::State& st, const char* name, const std::vector<std::string>& argv) {
  double total = 0;
  std::size_t runs = 0;
  for (auto _ : st) {
    const double spent = tool_cpu_seconds(argv);
    if (spent < 0) return st.SkipWithError((argv[0] + " failed or is missing").c_str());
    st.SetIterationTime(spent);
    total += spent;
    ++runs;
  }
  record(st, name, total, runs);
}

void FfmpegLibopus(benchmark::State& st) {
  const auto out = scratch("ffmpeg.ogg");
  run_tool(st, "FfmpegLibopus",
           {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", speech16k_wav().string(), "-c:a", "libopus",
            "-application", "voip", "-b:a", "24k", "-frame_duration", "20", out.string()});
  std::filesystem::remove(out);
}
BENCHMARK(FfmpegLibopus)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void Opusenc(benchmark::State& st) {
  const auto out = scratch("opusenc.opus");
  run_tool(st, "Opusenc",
           {"opusenc", "--quiet", "--bitrate", "24", "--framesize", "20", speech16k_wav().string(), out.string()});
  std::filesystem::remove(out);
}
BENCHMARK(Opusenc)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

const std::vector<float>& speech48k() {
  static const std::vector<float> samples = signal(48000);
  return samples;
}

void Resampled48k(benchmark::State& st) {
  const auto& samples = speech48k();
  double total = 0;
  std::size_t runs = 0;
  for (auto _ : st) {
    const double start = thread_cpu_seconds();
    const auto out = compact::resampled(samples, 48000);
    const double spent = thread_cpu_seconds() - start;
    benchmark::DoNotOptimize(out.data());
    st.SetIterationTime(spent);
    total += spent;
    ++runs;
  }
  record(st, "Resampled48k", total, runs);
}
BENCHMARK(Resampled48k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

const std::filesystem::path& speech48k_wav() {
  static const std::filesystem::path path = wav_of(speech48k(), 48000, "48k.wav");
  return path;
}

// Decoding `bytes` and bringing them to 16 kHz, CPU time of this thread per iteration.
void decode_and_resample(benchmark::State& st, const char* name, const std::string& bytes, const char* hint) {
  double total = 0;
  std::size_t runs = 0;
  for (auto _ : st) {
    const double start = thread_cpu_seconds();
    const auto audio = compact::decoded(bytes, hint);
    if (!audio) return st.SkipWithError("decoded gave nothing");
    const auto out = compact::resampled(audio->samples, audio->rate);
    const double spent = thread_cpu_seconds() - start;
    benchmark::DoNotOptimize(out.data());
    st.SetIterationTime(spent);
    total += spent;
    ++runs;
  }
  record(st, name, total, runs);
}

// What ffmpeg's command does: the WAV file decoded and brought to 16 kHz.
void DecodedResampled48k(benchmark::State& st) {
  std::ifstream in(speech48k_wav(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  decode_and_resample(st, "DecodedResampled48k", bytes, "wav");
}
BENCHMARK(DecodedResampled48k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void FfmpegResample48k(benchmark::State& st) {
  const auto& wav = speech48k_wav();
  run_tool(st, "FfmpegResample48k",
           {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-threads", "1", "-i", wav.string(), "-ac", "1", "-ar",
            "16000", "-f", "f32le", "/dev/null"});
}
BENCHMARK(FfmpegResample48k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Ten minutes of the 48 kHz speech as stereo AAC in an M4A file, as a phone or a browser records it.
// Empty when ffmpeg cannot make it.
const std::filesystem::path& speech48k_aac() {
  static const std::filesystem::path path = [] {
    const auto out = scratch("48k-stereo.m4a");
    if (tool_cpu_seconds({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", speech48k_wav().string(), "-ac",
                          "2", "-c:a", "aac", "-b:a", "128k", out.string()}) < 0)
      return std::filesystem::path();
    return out;
  }();
  return path;
}

void DecodedResampledAac48k(benchmark::State& st) {
  if (speech48k_aac().empty()) return st.SkipWithError("ffmpeg could not make the AAC file");
  decode_and_resample(st, "DecodedResampledAac48k", read_all(speech48k_aac()), "m4a");
}
BENCHMARK(DecodedResampledAac48k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void FfmpegResampleAac48k(benchmark::State& st) {
  if (speech48k_aac().empty()) return st.SkipWithError("ffmpeg could not make the AAC file");
  run_tool(st, "FfmpegResampleAac48k",
           {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-threads", "1", "-i", speech48k_aac().string(), "-ac",
            "1", "-ar", "16000", "-f", "f32le", "/dev/null"});
}
BENCHMARK(FfmpegResampleAac48k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A 2-hour MP4: ten minutes of 48 kHz mono AAC repeated twelve times (copied, not encoded again),
// beside a 16×16 video track at one frame a second, so the audio's packets are interleaved as in a
// real video. Empty when ffmpeg cannot make it.
constexpr double kLongSeconds = 7200;
constexpr double kStretchFrom = 3600.3;
constexpr double kStretchSeconds = 120;

const std::filesystem::path& long_video() {
  static const std::filesystem::path path = [] {
    const auto audio = scratch("2h-audio.m4a");
    const auto out = scratch("2h.mp4");
    if (tool_cpu_seconds({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", speech48k_wav().string(), "-c:a",
                          "aac", "-b:a", "64k", audio.string()}) < 0)
      return std::filesystem::path();
    if (tool_cpu_seconds({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "color=c=black:s=16x16:r=1:d=" + std::to_string(static_cast<int>(kLongSeconds)),
                          "-stream_loop", "11", "-i", audio.string(), "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4",
                          "-c:a", "copy", out.string()}) < 0)
      return std::filesystem::path();
    std::filesystem::remove(audio);
    return out;
  }();
  return path;
}

// The track search and the cut, as the command runs them: the file opened, probed and indexed, a
// seek to the start and 120 s of frames framed as ADTS.
void StretchOf2h(benchmark::State& st) {
  if (long_video().empty()) return st.SkipWithError("ffmpeg could not make the 2-hour video");
  double total = 0;
  std::size_t runs = 0, size = 0;
  double cut = 0;
  for (auto _ : st) {
    const double start = thread_cpu_seconds();
    auto track = local_video::aac_track(long_video());
    if (!track) return st.SkipWithError("no AAC track");
    const auto stretch = local_video::stretch_of(std::move(*track), kStretchFrom, kStretchFrom + kStretchSeconds);
    const double spent = thread_cpu_seconds() - start;
    if (!stretch) return st.SkipWithError("no stretch");
    size = stretch->bytes.size();
    cut = stretch->end - stretch->start;
    st.SetIterationTime(spent);
    total += spent;
    ++runs;
  }
  st.counters["bytes"] = static_cast<double>(size);
  st.counters["seconds"] = cut;
  if (runs > 0) ratios.mean["StretchOf2h"] = total / static_cast<double>(runs);
}
BENCHMARK(StretchOf2h)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void FfmpegStretch2h(benchmark::State& st) {
  if (long_video().empty()) return st.SkipWithError("ffmpeg could not make the 2-hour video");
  char from[32], length[32];
  std::snprintf(from, sizeof from, "%.3f", kStretchFrom);
  std::snprintf(length, sizeof length, "%.0f", kStretchSeconds);
  double total = 0;
  std::size_t runs = 0;
  for (auto _ : st) {
    const double spent = tool_cpu_seconds({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-ss", from, "-t", length,
                                           "-i", long_video().string(), "-vn", "-c:a", "copy", "-f", "adts", "/dev/null"});
    if (spent < 0) return st.SkipWithError("ffmpeg failed or is missing");
    st.SetIterationTime(spent);
    total += spent;
    ++runs;
  }
  if (runs > 0) ratios.mean["FfmpegStretch2h"] = total / static_cast<double>(runs);
}
BENCHMARK(FfmpegStretch2h)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
