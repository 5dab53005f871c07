// Sound stretches of a video: `local_video::aac_track_in` over the bytes in memory (as the browser
// bridge gives them), then `local_video::stretch_of` for a range, and the ADTS frames of the answer
// walked back; `local_video::adts_of` over the first bytes as a configuration.
//
// Layout: byte 0 chooses the hint (modulo the size of kHints), bytes 1 and 2 the range (from =
// byte 1 / 8 − 1 seconds, to = from + byte 2 / 2; 255 in byte 1 asks from a far time, past any
// file), the rest is the file. Inputs over kMaxInput bytes are passed over.
#include <cmath>
#include <string>

#include "fuzz_support.hpp"
#include "src/filejobs/stretches.hpp"

namespace local_video = quorvane::local_video;
namespace media = quorvane::media;

namespace {

constexpr const char* kHints[] = {nullptr, "mp4", "m4a", "aac", "mov", "mkv", "webm", "ts"};
constexpr std::size_t kMaxInput = 256 * 1024;

void check_adts(const local_video::Adts& adts) {
  FUZZ_CHECK(adts.object_type >= 1 && adts.object_type <= 4);
  FUZZ_CHECK(adts.frequency_index <= 12);
  FUZZ_CHECK(adts.channel_config >= 1 && adts.channel_config <= 7);
}

// The stretch's bytes are whole ADTS frames, back to back, each headed by the track's parameters.
void check_frames(const std::string& bytes, const local_video::Adts& adts) {
  FUZZ_CHECK(!bytes.empty());
  std::size_t at = 0;
  while (at < bytes.size()) {
    FUZZ_CHECK(bytes.size() - at >= 7);
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    FUZZ_CHECK(h[0] == 0xFF && h[1] == 0xF1);
    FUZZ_CHECK((h[2] >> 6) == adts.object_type - 1);
    FUZZ_CHECK((h[2] >> 2 & 0xF) == adts.frequency_index);
    FUZZ_CHECK(((h[2] & 1) << 2 | h[3] >> 6) == adts.channel_config);
    const std::size_t length = static_cast<std::size_t>(h[3] & 0x3) << 11 | static_cast<std::size_t>(h[4]) << 3 | h[5] >> 5;
    FUZZ_CHECK(length >= 7 && length <= local_video::kMaxAdtsFrame + 7);
    FUZZ_CHECK((h[5] & 0x1F) == 0x1F && h[6] == 0xFC);
    at += length;
  }
  FUZZ_CHECK(at == bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput + 3) return 0;
  fuzz::Input in(data, size);
  const char* hint = kHints[in.byte() % std::size(kHints)];
  const std::uint8_t from_byte = in.byte();
  const std::uint8_t span_byte = in.byte();
  const double from = from_byte == 255 ? 1e30 : from_byte / 8.0 - 1.0;
  const double to = from + span_byte / 2.0;
  const std::string_view bytes = in.rest();

  const auto config = local_video::adts_of(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), std::min<std::size_t>(bytes.size(), 3)});
  if (config) check_adts(*config);

  auto track = local_video::aac_track_in(media::Source::bytes(std::string(bytes)),
                                         hint ? std::optional<std::string>(hint) : std::nullopt);
  if (!track) return 0;
  check_adts(track->adts);
  FUZZ_CHECK(track->time_base_num > 0 && track->time_base_den > 0);
  const local_video::Adts adts = track->adts;
  const auto stretch = local_video::stretch_of(std::move(*track), from, to);
  if (!stretch) return 0;
  check_frames(stretch->bytes, adts);
  // The first frame taken starts no more than 0.05 s before `from`, and before `to`.
  FUZZ_CHECK(stretch->start + 0.05 >= from);
  FUZZ_CHECK(stretch->start < to);
  return 0;
}
