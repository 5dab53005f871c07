// The engine's device side: opening a source, the real-time callback that turns each device buffer
// into mono float samples in a lock-free ring, and the per-source resampler.
#pragma once
#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_io/pulse.hpp"
#include "sonvek/config.hpp"
#include "sonvek/resample.hpp"

namespace quorvane::loopback {
class LoopbackDevice;
}

namespace quorvane::sonvek {

enum class DeviceKind { Microphone, System };

namespace capture {

inline constexpr std::size_t kRingCapacity = 192000;
using Ring = boost::lockfree::spsc_queue<float>;

// One stream error per recording is kept: the first.
struct DeviceError {
  std::mutex mutex;
  std::optional<std::string> text;
  void offer(const std::string& label, const std::string& message);
};

// Conversions of one device sample to float.
inline float from_f32(float x) { return x; }
inline float from_f64(double x) { return static_cast<float>(x); }
inline float from_s16(std::int16_t x) { return static_cast<float>(x) / 32768.0f; }
inline float from_s32(std::int32_t x) { return static_cast<float>(static_cast<double>(x) / 2147483648.0); }
inline float from_u16(std::uint16_t x) { return static_cast<float>(static_cast<int>(x) - 32768) / 32768.0f; }
inline float from_u8(std::uint8_t x) { return static_cast<float>(static_cast<int>(x) - 128) / 128.0f; }

// Averages each frame of `channels` interleaved samples into `mono` (a short last frame is still
// divided by `channels`).
void downmix(const void* data, std::size_t bytes, audio_io::SampleFormat format, std::uint32_t channels,
             std::vector<float>& mono);

// What a device callback needs: the ring's writing end, its mono list and the dropped counter.
struct Feed {
  std::shared_ptr<Ring> ring;
  std::vector<float> mono;
  audio_io::SampleFormat format;
  std::uint32_t channels;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  void operator()(const void* data, std::size_t bytes);
};

// A started device stream and the device's rate.
struct Started {
  std::unique_ptr<audio_io::Stream> stream;
  std::unique_ptr<loopback::LoopbackDevice> loopback;
  std::uint32_t rate = 0;
  Started();
  Started(Started&&) noexcept;
  Started& operator=(Started&&) noexcept;
  ~Started();
};

}  // namespace capture

namespace recording_thread {

class SourceState {
 public:
  SourceState() = default;
  SourceState(SourceState&&) noexcept = default;
  SourceState& operator=(SourceState&&) noexcept = default;
  // Everything the device delivered since the last call, resampled, appended to `block`.
  void drain_into(std::vector<float>& block);
  void flush_into(std::vector<float>& block);
  void stop_stream();

  std::shared_ptr<capture::Ring> consumer;
  capture::Started stream;
  resample::StreamResampler resampler;
  std::vector<float> scratch;
};

Outcome<SourceState> open_source(DeviceKind kind, std::uint32_t target_rate,
                                 std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                                 std::shared_ptr<capture::DeviceError> device_error);

}  // namespace recording_thread

}  // namespace quorvane::sonvek
