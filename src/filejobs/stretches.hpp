// Stretches of a local video's sound: whole AAC frames copied out of the container without
// decoding, each framed as ADTS, so a part of the video can be transcribed as a short clip. The
// browser bridge cuts the videos of browser tabs with the same pieces.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/json.hpp"
#include "base/media.hpp"

namespace quorvane::local_video {

// The longest raw frame an ADTS header can carry: 8,184 + 7 header bytes = 8,191, the largest
// 13-bit frame length.
inline constexpr std::size_t kMaxAdtsFrame = 8184;

// The parameters of an ADTS header, from the track's AudioSpecificConfig.
struct Adts {
  std::uint8_t object_type = 2;      // 1 to 4 (Main, LC, SSR, LTP); the core type under SBR or PS
  std::uint8_t frequency_index = 4;  // 0 to 12
  std::uint8_t channel_config = 2;   // 1 to 7: the header has three bits for it

  // Appends a 7-byte header without checksum and the frame. False, with nothing appended, for a
  // frame longer than kMaxAdtsFrame.
  bool push(std::span<const std::uint8_t> frame, std::string& out) const;
};

// The header parameters of an AudioSpecificConfig; nothing when it cannot be framed as ADTS
// (shorter than 2 bytes, explicit SBR or PS in 2 bytes, an object type other than 1 to 4, a
// frequency index of 13 or more, a channel configuration of 0 or 8 to 15).
std::optional<Adts> adts_of(std::span<const std::uint8_t> config);

// The first AAC track of a container, with its reader ready to read from the start.
struct AacTrack {
  media::Input reader;
  int track_id = 0;  // the track's index among the container's streams
  Adts adts;
  std::uint32_t time_base_num = 0;
  std::uint32_t time_base_den = 0;
};

// The concatenated ADTS frames of a stretch, with the start time of the first frame and the end
// time (time stamp plus duration) of the last, in seconds on the container's time line. FFmpeg's
// edit lists are applied, so a track that opens with priming samples starts a little below 0, as
// the player shows it.
struct Stretch {
  std::string bytes;
  double start = 0;
  double end = 0;
};

// A media source (file or bytes) probed with an optional extension hint: its first AAC track, when
// that track can be framed as ADTS. Later AAC tracks are never tried.
std::optional<AacTrack> aac_track_in(std::unique_ptr<media::Source> source, std::optional<std::string> hint);
// The same for a file on disk, hinted by its extension; nothing when it cannot be opened.
std::optional<AacTrack> aac_track(const std::filesystem::path& path);

// The frames from about `from` (a frame starting up to 0.05 s earlier is taken) up to the last one
// starting before `to`. Nothing when the seek fails, a frame is too long for ADTS or no frame is
// taken. The reader is used up.
std::optional<Stretch> stretch_of(AacTrack track, double from, double to);

// The name of a stretch's clip and the shift of its tokens: a start below 0 counts as 0.
// "video-" and the start in tenths of a second, rounded half away from zero.
std::string clip_name(double start);
// The start in milliseconds, rounded half away from zero.
std::int64_t offset_ms(double start);
// Tokens of a transcribed clip moved onto the video's time line: in each token that is an array,
// elements 1 and 2 (start and end in ms), where they are numbers, get `offset` added and become
// floating-point numbers; everything else passes untouched. A non-array passes as it is.
json shifted_tokens(json tokens, std::int64_t offset);

}  // namespace quorvane::local_video
