/*
 * Opens a capture source and carries its samples from the device to the recording thread.
 * open_source picks the default source or sink from the shared audio connection. It starts either
 * a microphone stream or a loopback device, whose data callback is a Feed. The Feed downmixes each
 * device buffer to mono floats and pushes them into a single-producer ring. On the recording
 * thread, SourceState pops from that ring through a resampler to the target rate. The dropped
 * counter and the DeviceError are shared with the caller so that it can read overflows and the
 * first stream error.
 */
#include "sonvek/capture.hpp"

#include <cstring>

#include "audio_io/loopback.hpp"

namespace quorvane::sonvek {

namespace capture {

void DeviceError::offer(const std::string& label, const std::string& message) {
  {
    std::lock_guard lock(mutex);
    // Only the first error text is kept for the recording; every later error is still reported.
    if (!text) text = "[" + label + "] " + message;
  }
  report("error", "sonvek::capture", "[" + label + "] stream error: " + message);
}

namespace {
template <class S, class F>
void average(const void* data, std::size_t bytes, std::uint32_t channels, std::vector<float>& mono, F convert) {
  // n counts whole samples, so trailing bytes of a partial sample are ignored. For example, stereo
  // S16 with 10 bytes gives n=5 and frames at 0, 2 and 4; the last frame holds one sample and is
  // still divided by 2.
  std::size_t n = bytes / sizeof(S);
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; i += channels) {
    float sum = 0;
    std::size_t end = std::min<std::size_t>(n, i + channels);
    for (std::size_t j = i; j < end; ++j) {
      S s;
      // memcpy reads each sample without relying on the buffer's alignment.
      std::memcpy(&s, p + j * sizeof(S), sizeof(S));
      sum += convert(s);
    }
    mono.push_back(sum / static_cast<float>(channels));
  }
}
}  // namespace

void downmix(const void* data, std::size_t bytes, audio_io::SampleFormat format, std::uint32_t channels,
             std::vector<float>& mono) {
  // With zero channels, the loop's i += channels would never advance and the average would divide
  // by zero, so zero is treated as mono.
  if (channels == 0) channels = 1;
  switch (format) {
    case audio_io::SampleFormat::F32: average<float>(data, bytes, channels, mono, from_f32); break;
    case audio_io::SampleFormat::S16: average<std::int16_t>(data, bytes, channels, mono, from_s16); break;
    case audio_io::SampleFormat::S32: average<std::int32_t>(data, bytes, channels, mono, from_s32); break;
    case audio_io::SampleFormat::U8: average<std::uint8_t>(data, bytes, channels, mono, from_u8); break;
  }
}

void Feed::operator()(const void* data, std::size_t bytes) {
  // mono is reused across callbacks and cleared here, so each push carries only the current
  // buffer.
  mono.clear();
  downmix(data, bytes, format, channels, mono);
  // The push never waits. Samples that do not fit in the ring are discarded and counted in
  // dropped.
  std::size_t written = ring->push(mono.data(), mono.size());
  if (written < mono.size()) dropped->fetch_add(mono.size() - written);
}

// These members are defined here because the header only declares LoopbackDevice. Destroying the
// unique_ptr needs the complete type, which is available in this file.
Started::Started() = default;
Started::Started(Started&&) noexcept = default;
Started& Started::operator=(Started&&) noexcept = default;
Started::~Started() = default;

}  // namespace capture

namespace recording_thread {

void SourceState::drain_into(std::vector<float>& block) {
  for (;;) {
    // Each pop takes at most scratch.size() samples (4096 as open_source sets it). A resample
    // error is reported, and the loop still goes on draining.
    std::size_t n = consumer->pop(scratch.data(), scratch.size());
    if (n == 0) return;
    if (auto ok = resampler.process(scratch.data(), n, block); !ok)
      report("error", "sonvek::recording_thread", "resample error: " + ok.error());
    // A pop shorter than scratch means the ring was empty at that moment, so no further pop is
    // tried.
    if (n < scratch.size()) return;
  }
}

void SourceState::flush_into(std::vector<float>& block) {
  drain_into(block);
  // After the last drain, the flush appends whatever the resampler is still holding.
  if (auto ok = resampler.flush(block); !ok) report("error", "sonvek::recording_thread", "resample flush error: " + ok.error());
}

void SourceState::stop_stream() {
  stream.stream.reset();
  stream.loopback.reset();
}

namespace {

using error::Error;
using error::Kind;

Outcome<capture::Started> build_stream(DeviceKind kind, const std::shared_ptr<audio_io::Pulse>& pulse,
                                       const audio_io::Device& device, std::shared_ptr<capture::Ring> ring,
                                       std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                                       std::shared_ptr<capture::DeviceError> device_error) {
  const char* label = kind == DeviceKind::Microphone ? "mic" : "system";
  const auto& c = device.config;
  report("info", "sonvek::capture",
         std::string("[") + label + "] device='" + device.name + "' " + std::to_string(c.rate) + " Hz, " +
             std::to_string(c.channels) + " ch, " + c.native_format);
  capture::Feed feed{ring, {}, c.format, c.channels ? c.channels : 1, dropped};
  // Reserving space lets device buffers of up to 8192 mono samples be handled without allocating
  // inside the callback.
  feed.mono.reserve(8192);
  audio_io::InputCallbacks callbacks;
  callbacks.error = [device_error, label](const std::string& text) { device_error->offer(label, text); };
  capture::Started started;
  if (kind == DeviceKind::Microphone) {
    callbacks.data = std::move(feed);
    audio_io::RecordOptions options;
    options.source = device.name;
    options.config = c;
    options.name = "microphone";
    auto stream = audio_io::record(pulse, options, std::move(callbacks));
    if (!stream) return Error{Kind::BuildStream, stream.error()};
    started.stream = std::move(*stream);
    started.rate = c.rate;
  } else {
    // The loopback path delivers mono F32, whatever the sink's own format and channel count.
    feed.format = audio_io::SampleFormat::F32;
    feed.channels = 1;
    callbacks.data = std::move(feed);
    auto loop = loopback::LoopbackDevice::open(c.rate, std::move(callbacks));
    if (!loop) return Error{Kind::Device, "output config: " + loop.error()};
    // The rate comes from the loopback device, not from c.rate, and it is this rate that the
    // resampler converts from.
    started.rate = (*loop)->rate();
    started.loopback = std::move(*loop);
  }
  return started;
}

}  // namespace

Outcome<SourceState> open_source(DeviceKind kind, std::uint32_t target_rate,
                                 std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                                 std::shared_ptr<capture::DeviceError> device_error) {
  bool mic = kind == DeviceKind::Microphone;
  const char* what = mic ? "microphone" : "system audio (output device)";
  auto ring = std::make_shared<capture::Ring>(capture::kRingCapacity);
  auto pulse = audio_io::Pulse::shared();
  if (!pulse) return Error{Kind::NoDevice, what};
  auto device = mic ? (*pulse)->default_source() : (*pulse)->default_sink();
  if (!device) return Error{Kind::NoDevice, what};
  // System audio is captured through the sink's monitor source, so a sink without one is refused.
  if (!mic && device->monitor_source.empty())
    return Error{Kind::Device, "output config: the output device has no monitor source"};
  auto started = build_stream(kind, *pulse, *device, ring, std::move(dropped), std::move(device_error));
  if (!started.ok()) return *started.error;
  auto resampler = resample::StreamResampler::create(started.value->rate, target_rate);
  if (!resampler) return Error{Kind::Resample, resampler.error()};  // the stream is disposed of here
  SourceState s;
  s.consumer = ring;
  s.stream = std::move(*started.value);
  s.resampler = std::move(*resampler);
  // The size of scratch sets the chunk size that drain_into pops at a time.
  s.scratch.assign(4096, 0.0f);
  return s;
}

}  // namespace recording_thread

}  // namespace quorvane::sonvek
