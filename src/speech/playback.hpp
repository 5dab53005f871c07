// Read-aloud playback: one output stream on the default output device fed from one shared queue;
// chunks are decoded, time-stretched at the asked speed and brought to the device's rate.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_io/pulse.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/router.hpp"

namespace quorvane::playback {

inline constexpr const char* kBadFormat = "Định dạng PCM không hợp lệ: ";
inline constexpr const char* kNoOutput = "Không tìm thấy thiết bị phát âm thanh";
// The sample rates a chunk may have: from the 8 kHz of telephone-band speech, the lowest rate sound
// cards play, to 384 kHz, the highest a sound server accepts. Anything else is a broken message, and
// an absurd rate would size the time-stretcher's buffers after it.
inline constexpr std::uint32_t kMinSampleRate = 8000;
inline constexpr std::uint32_t kMaxSampleRate = 384000;

struct AudioChunk {
  std::string pcm;
  std::string format;
  std::uint32_t sample_rate = 0;
};

// Reads a chunk from {"pcm","format","sampleRate"} or the array of those three values; the rate must
// be a whole number of hertz within [kMinSampleRate, kMaxSampleRate].
Result<AudioChunk> read_chunk(const json& value);
// The refusal text of a rate outside that range; nothing for a rate that may be played.
std::optional<std::string> refuse_rate(const json& rate);
// Base64 to samples: "f32" little-endian floats, "s16" little-endian integers / 32768.
Result<std::vector<float>> decode(const AudioChunk& chunk);
// Linear interpolation from one rate to another, per block, no state between blocks.
std::vector<float> resample(const std::vector<float>& samples, std::uint32_t from, std::uint32_t to);
// One queued sample as the device format writes it.
void write_sample(float x, audio_io::SampleFormat format, unsigned char* out);

struct Output {
  std::shared_ptr<std::mutex> queue_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::deque<float>> queue = std::make_shared<std::deque<float>>();
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::uint32_t sample_rate = 0;
};

// Result: seconds waiting in the queue after the call.
Result<float> play_audio(const std::vector<AudioChunk>& chunks, double rate, bool end);
Result<void> stop_audio();

std::vector<shell::Command> commands();

}  // namespace quorvane::playback
