// Compaction of speech for the speech services: mono samples brought to 16 kHz by a windowed-sinc
// filter of our own, and short clips encoded as a small Ogg Opus file (24 kbit/s VoIP) for upload.
// Everything here is synchronous and CPU-bound: callers run it on the blocking pool.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::compact {

// The rate the speech services take.
inline constexpr std::uint32_t kRate = 16000;
// One logical Ogg stream per file, always this serial: "QUOR" read as a big-endian number.
inline constexpr std::uint32_t kSerial = 0x51554F52;
// 20 ms frames at 16 kHz, one Opus packet each.
inline constexpr std::size_t kFrameSamples = 320;
inline constexpr std::size_t kMaxPacketBytes = 1500;
inline constexpr std::int32_t kBitrate = 24000;
// A page closes after every fiftieth audio packet: one second of audio per page.
inline constexpr std::size_t kPacketsPerPage = 50;
// The filter keeps its weights per phase of the rate ratio up to this many (8 MB of doubles);
// ratios that would need more (an odd rate such as 44,101 Hz above 60 kHz) are computed tap by tap.
inline constexpr std::size_t kMaxTableWeights = std::size_t{1} << 20;

// Ten minutes is the longest audio compaction takes; at 48 kHz that is 28,800,000 samples (115 MB
// of floats), which also bounds any rate: a short file at an absurd rate would ask for more.
inline constexpr std::uint32_t kMaxSeconds = 600;
inline constexpr std::size_t kMaxSamples = 28'800'000;

// Mono samples and their rate in Hz.
struct Decoded {
  std::vector<float> samples;
  std::uint32_t rate = 0;
};

// The first audio track of a media file held in memory, mixed down to mono (each frame's channels
// averaged). `extension` (without the dot, possibly empty) only hints the probe. Nothing when no
// container or audio track is recognised, no decoder opens, reading fails other than at the end,
// no sample is decoded, or the audio is longer than ten minutes or kMaxSamples. A packet the
// decoder finds corrupt is skipped; any other decoder failure ends the audio there.
std::optional<Decoded> decoded(std::string_view bytes, std::string_view extension);

// The samples brought to 16,000 Hz: a copy at 16 kHz, floor(N × 16000 / rate) samples otherwise
// (none for a rate of 0). The filter's cut-off sits at 0.94 of the lower Nyquist frequency, its
// half-width is ceil(4 / cutoff) input samples under a Hann window; its weights are not normalised.
std::vector<float> resampled(std::span<const float> samples, std::uint32_t rate);

// 16 kHz mono samples as an Ogg Opus file: identification and comment headers on a page each, then
// one 20 ms packet per frame, the input followed by the encoder's lookahead in zeros so the end is
// not cut. Nothing when the encoder or the page writer fails.
std::optional<std::string> opus_from(std::span<const float> samples16k);

// A media file as a 16 kHz Ogg Opus file: decoded, resampled and encoded. Nothing when any step
// gives nothing, or when the result would not be smaller than the file itself.
std::optional<std::string> opus_of(std::string_view bytes, std::string_view extension);

}  // namespace quorvane::compact
