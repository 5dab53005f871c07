/*
 * Plays read-aloud audio by decoding base64 PCM chunks, time-stretching them at the asked speed
 * through one shared stretcher, resampling to the device rate and appending them to a queue. A
 * fill callback on a detached output thread drains that queue. The output and the stretcher live
 * in process-wide guarded slots, and play_audio takes the output slot before the stretcher slot.
 * The stream is reopened when there is none or when its error callback has cleared the alive flag.
 * commands exposes play_audio and stop_audio, and read_chunk checks each chunk record.
 */
#include "src/speech/playback.hpp"

#include <sodium.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "base/guarded.hpp"
#include "src/speech/stretch.hpp"

namespace quorvane::playback {

namespace {

// A function-local static, created on first use; it holds the one Output that play_audio reuses
// for as long as its alive flag stays true.
Guarded<std::optional<Output>>& output_slot() {
  static Guarded<std::optional<Output>> slot;
  return slot;
}
// Keeps samples between play_audio calls until finish drains them; stop_audio and a change of
// chunk sample rate drop it.
Guarded<std::optional<stretch::Stretcher>>& stretch_slot() {
  static Guarded<std::optional<stretch::Stretcher>> slot;
  return slot;
}
// Set by the first play_audio, so stop_audio before any playback returns without locking either
// slot.
std::atomic<bool> g_output_created{false};

// Clamps before the cast, so the cast never sees a value outside T's range: 1.5 in S16 gives
// 49152, clamped to 32767.
template <class T>
T clamp_trunc(double v, double lo, double hi) {
  return static_cast<T>(std::trunc(std::clamp(v, lo, hi)));
}

// The output thread: opens the stream, answers once, keeps the stream while it works.
Result<Output> open_output() {
  // The promise carries the outcome out of the new thread, and future.get() blocks the caller
  // until the thread has failed or has started the stream.
  std::promise<Result<Output>> answer;
  auto future = answer.get_future();
  std::thread([answer = std::move(answer)]() mutable {
    auto pulse = audio_io::Pulse::shared();
    if (!pulse) return answer.set_value(fail(kNoOutput));
    auto sink = (*pulse)->default_sink();
    if (!sink) return answer.set_value(fail(kNoOutput));
    Output out;
    out.sample_rate = sink->config.rate;
    auto format = sink->config.format;
    // At least one channel, so the frame count in fill never divides by zero.
    std::uint32_t channels = std::max<std::uint32_t>(sink->config.channels, 1);
    std::size_t width = audio_io::bytes_per_sample(format);
    audio_io::OutputCallbacks cb;
    // Captures the shared pointers rather than out, so the queue and mutex outlive the move of out
    // into the answer. Each frame pops one sample and writes it to every channel, and an empty
    // queue writes silence: 4096 bytes of S16 stereo is 1024 frames.
    cb.fill = [queue = out.queue, mutex = out.queue_mutex, format, channels, width](void* data, std::size_t bytes) {
      auto* p = static_cast<unsigned char*>(data);
      std::size_t frames = bytes / (width * channels);
      std::lock_guard lock(*mutex);
      for (std::size_t f = 0; f < frames; ++f) {
        float x = 0.0f;
        if (!queue->empty()) {
          x = queue->front();
          queue->pop_front();
        }
        for (std::uint32_t c = 0; c < channels; ++c, p += width) write_sample(x, format, p);
      }
    };
    // A stream error clears alive, which ends the wait loop below and makes the next play_audio
    // open a fresh output.
    cb.error = [alive = out.alive](const std::string&) { alive->store(false); };
    audio_io::DeviceConfig config = sink->config;
    // Gives the device the same clamped channel count that fill writes per frame.
    config.channels = channels;
    auto stream = audio_io::play(*pulse, config, std::move(cb));
    if (!stream) return answer.set_value(fail(stream.error()));
    // Copied before out is moved into the answer, because this thread keeps polling it afterwards.
    auto alive = out.alive;
    answer.set_value(std::move(out));
    while (alive->load()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stream->reset();
  }).detach();
  return future.get();
}

// Converts to the device rate before appending under the queue mutex, so the fill callback only
// ever pops device-rate samples.
Result<void> queue_samples(Output& out, const std::vector<float>& samples, std::uint32_t rate) {
  auto converted = resample(samples, rate, out.sample_rate);
  std::lock_guard lock(*out.queue_mutex);
  out.queue->insert(out.queue->end(), converted.begin(), converted.end());
  return {};
}

}  // namespace

std::optional<std::string> refuse_rate(const json& rate) {
  std::string expected = ", expected a whole number of hertz from " + std::to_string(kMinSampleRate) + " to " +
                         std::to_string(kMaxSampleRate);
  if (!rate.is_number()) return "invalid value for `sampleRate`: " + rate.dump() + expected;
  double hz = rate.get<double>();
  // The negated form also refuses NaN, and the floor test refuses fractions such as 44100.5.
  if (!(hz >= kMinSampleRate && hz <= kMaxSampleRate) || std::floor(hz) != hz)
    return "invalid value for `sampleRate`: " + rate.dump() + expected;
  return std::nullopt;
}

// get<std::string> throws on a wrong member type, and the catch below turns that into the failure
// text.
Result<AudioChunk> read_chunk(const json& value) {
  AudioChunk c;
  try {
    const json* rate = nullptr;
    if (value.is_array()) {
      if (value.size() != 3) return fail("invalid length " + std::to_string(value.size()) + ", expected 3 elements");
      c.pcm = value[0].get<std::string>();
      c.format = value[1].get<std::string>();
      rate = &value[2];
    } else {
      if (!value.is_object()) return fail("invalid type: expected struct AudioChunk");
      for (const char* key : {"pcm", "format", "sampleRate"})
        if (!value.contains(key)) return fail(std::string("missing field `") + key + "`");
      c.pcm = value.at("pcm").get<std::string>();
      c.format = value.at("format").get<std::string>();
      rate = &value.at("sampleRate");
    }
    if (auto refused = refuse_rate(*rate)) return fail(*refused);
    // refuse_rate has already confined the value to a whole number in range, so the cast keeps it
    // exactly.
    c.sample_rate = static_cast<std::uint32_t>(rate->get<double>());
    return c;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::vector<float>> decode(const AudioChunk& chunk) {
  // Base64 gives at most 3 bytes per 4 characters, so 8 characters get a 9-byte buffer for at most
  // 6 bytes.
  std::vector<unsigned char> bytes(chunk.pcm.size() * 3 / 4 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // The end pointer must reach the text's end, so any trailing or undecodable character fails the
  // whole chunk.
  if (sodium_base642bin(bytes.data(), bytes.size(), chunk.pcm.data(), chunk.pcm.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != chunk.pcm.data() + chunk.pcm.size())
    return fail("Invalid base64 input");
  std::vector<float> out;
  if (chunk.format == "f32") {
    // Bytes that do not complete a sample are dropped: 10 bytes of f32 give 2 samples. Bytes are
    // assembled little-endian whatever the host order.
    for (std::size_t i = 0; i + 4 <= len; i += 4) {
      std::uint32_t u = bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<std::uint32_t>(bytes[i + 3]) << 24;
      float f;
      std::memcpy(&f, &u, 4);
      out.push_back(f);
    }
  } else if (chunk.format == "s16") {
    // The int16 cast gives 0xFFFF as -1, which becomes -1/32768.
    for (std::size_t i = 0; i + 2 <= len; i += 2)
      out.push_back(static_cast<float>(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8)) / 32768.0f);
  } else {
    return fail(kBadFormat + chunk.format);
  }
  return out;
}

// Output length is floor(size / (from/to)), and output i interpolates at input position i*from/to.
// For 3 samples from 16000 to 48000 Hz the ratio is 1/3 and n is 9; i=4 reads s[1] +
// 0.333*(s[2]-s[1]).
std::vector<float> resample(const std::vector<float>& s, std::uint32_t from, std::uint32_t to) {
  if (from == to || s.empty() || from == 0 || to == 0) return s;
  double ratio = static_cast<double>(from) / to;
  auto n = static_cast<std::size_t>(std::floor(static_cast<double>(s.size()) / ratio));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double p = static_cast<double>(i) * ratio;
    auto k = static_cast<std::size_t>(std::floor(p));
    // Rounding could place k past the end, and k1 repeats the last sample.
    if (k >= s.size()) k = s.size() - 1;
    std::size_t k1 = k + 1 < s.size() ? k + 1 : k;
    out[i] = static_cast<float>(s[k] + (p - static_cast<double>(k)) * (s[k1] - s[k]));
  }
  return out;
}

// Scales to the integer range and clamps. U8 is offset by 128, so 0.0 writes 128 and -1.0 writes
// 0. Formats not listed leave the bytes untouched.
void write_sample(float x, audio_io::SampleFormat format, unsigned char* out) {
  switch (format) {
    case audio_io::SampleFormat::F32: std::memcpy(out, &x, 4); break;
    case audio_io::SampleFormat::S16: {
      auto v = clamp_trunc<std::int16_t>(x * 32768.0, -32768.0, 32767.0);
      std::memcpy(out, &v, 2);
      break;
    }
    case audio_io::SampleFormat::S32: {
      auto v = clamp_trunc<std::int32_t>(static_cast<double>(x) * 2147483648.0, -2147483648.0, 2147483647.0);
      std::memcpy(out, &v, 4);
      break;
    }
    case audio_io::SampleFormat::U8:
      *out = static_cast<unsigned char>(clamp_trunc<int>(x * 128.0, -128.0, 127.0) + 128);
      break;
  }
}

Result<float> play_audio(const std::vector<AudioChunk>& chunks, double rate, bool end) {
  QV_TRY(output, output_slot().lock());
  g_output_created = true;
  // Reopens when no output exists or when a stream error has cleared alive.
  if (!output->has_value() || !(*output)->alive->load()) {
    QV_TRY(fresh, open_output());
    *output = std::move(fresh);
  }
  Output& out = **output;
  QV_TRY(stretcher, stretch_slot().lock());
  rate = stretch::clamp_rate(rate);
  for (const auto& chunk : chunks) {
    // Checked again so direct callers get the same refusal as the command path.
    if (auto refused = refuse_rate(chunk.sample_rate)) return fail(*refused);
    QV_TRY(samples, decode(chunk));
    // A new sample rate finishes the old stretcher and queues its tail at the old rate before a
    // fresh one is built. old_rate is read first because reset destroys the stretcher.
    if (stretcher->has_value() && (*stretcher)->sample_rate != chunk.sample_rate) {
      auto rest = (*stretcher)->finish(rate);
      std::uint32_t old_rate = (*stretcher)->sample_rate;
      stretcher->reset();
      QV_CHECK(queue_samples(out, rest, old_rate));
    }
    if (!stretcher->has_value()) stretcher->emplace(chunk.sample_rate);
    auto& s = **stretcher;
    s.append(samples);
    // The unbounded limit takes everything the stretcher can produce now, and samples_out keeps
    // the running total.
    auto produced = s.run_until(std::numeric_limits<std::uint64_t>::max(), rate);
    s.samples_out += produced.size();
    QV_CHECK(queue_samples(out, produced, s.sample_rate));
  }
  // end drains the tail but leaves the stretcher in its slot for the next call.
  if (end && stretcher->has_value()) {
    auto rest = (*stretcher)->finish(rate);
    QV_CHECK(queue_samples(out, rest, (*stretcher)->sample_rate));
  }
  std::size_t waiting;
  {
    std::lock_guard lock(*out.queue_mutex);
    waiting = out.queue->size();
  }
  // 96000 waiting samples at 48000 Hz answer 2.0 seconds, and the max guards a zero device rate.
  return static_cast<float>(static_cast<double>(waiting) / std::max<std::uint32_t>(out.sample_rate, 1));
}

// Empties the queue, so the device plays silence, and drops the stretcher, but leaves the stream
// open. The output lock is released before the stretcher lock is taken.
Result<void> stop_audio() {
  if (!g_output_created) return {};
  {
    QV_TRY(output, output_slot().lock());
    if (output->has_value()) {
      std::lock_guard lock(*(*output)->queue_mutex);
      (*output)->queue->clear();
    }
  }
  QV_TRY(stretcher, stretch_slot().lock());
  stretcher->reset();
  return {};
}

std::vector<shell::Command> commands() {
  // Validates each record for the router and passes it on unchanged. The handler reads it again to
  // get the AudioChunk.
  auto chunk_check = [](const json& v) -> Result<json> {
    QV_TRY(c, read_chunk(v));
    (void)c;
    return v;
  };
  return {
      shell::sync_command("play_audio",
                          {shell::record_list("chunks", chunk_check), shell::f64("rate"), shell::optional(shell::boolean("end"))},
                          [](shell::Invocation& inv) -> Result<json> {
                            std::vector<AudioChunk> chunks;
                            for (const auto& v : inv.args.raw("chunks")) {
                              QV_TRY(c, read_chunk(v));
                              chunks.push_back(std::move(c));
                            }
                            QV_TRY(seconds, play_audio(chunks, inv.args.f64("rate"), inv.args.opt_boolean("end").value_or(false)));
                            return json(seconds);
                          }),
      shell::sync_command("stop_audio", {}, [](shell::Invocation&) -> Result<json> {
        QV_CHECK(stop_audio());
        return json(nullptr);
      }),
  };
}

}  // namespace quorvane::playback
