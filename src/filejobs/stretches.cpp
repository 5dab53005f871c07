#include "src/filejobs/stretches.hpp"

#include <cmath>
#include <limits>

namespace quorvane::local_video {

namespace {

// A frame starting this much before the asked start is still taken.
constexpr double kEarly = 0.05;

// Reads big-endian bits out of the first bytes of a configuration.
struct Bits {
  std::uint32_t value;  // the bytes, left-aligned in 24 bits
  std::uint32_t take(int from, int count) const { return (value >> (24 - from - count)) & ((1u << count) - 1); }
};

double seconds(std::int64_t stamp, std::uint32_t num, std::uint32_t den) {
  return static_cast<double>(stamp) * num / den;
}

// Half away from zero, saturating at the ends of the range.
std::int64_t rounded(double value) {
  double r = std::round(value);
  if (!(r > -9.2e18)) return r < 0 ? std::numeric_limits<std::int64_t>::min() : 0;
  if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

}  // namespace

bool Adts::push(std::span<const std::uint8_t> frame, std::string& out) const {
  if (frame.size() > kMaxAdtsFrame) return false;
  std::size_t length = frame.size() + 7;
  unsigned char header[7] = {
      0xFF,
      0xF1,  // MPEG-4, layer 0, no checksum
      static_cast<unsigned char>(((object_type - 1) & 0x3) << 6 | (frequency_index & 0xF) << 2 |
                                 (channel_config >> 2 & 0x1)),
      static_cast<unsigned char>((channel_config & 0x3) << 6 | (length >> 11 & 0x3)),
      static_cast<unsigned char>(length >> 3 & 0xFF),
      static_cast<unsigned char>((length & 0x7) << 5 | 0x1F),
      0xFC,  // buffer fullness 0x7FF (variable rate), one raw data block
  };
  out.append(reinterpret_cast<const char*>(header), sizeof header);
  out.append(reinterpret_cast<const char*>(frame.data()), frame.size());
  return true;
}

std::optional<Adts> adts_of(std::span<const std::uint8_t> config) {
  if (config.size() < 2) return std::nullopt;
  Bits bits{static_cast<std::uint32_t>(config[0]) << 16 | static_cast<std::uint32_t>(config[1]) << 8 |
            (config.size() > 2 ? config[2] : 0u)};
  std::uint32_t object_type = bits.take(0, 5);
  std::uint32_t frequency_index = bits.take(5, 4);
  std::uint32_t channel_config = bits.take(9, 4);
  if (object_type == 5 || object_type == 29) {
    // Explicit SBR or PS: a 4-bit extension frequency index, then the core's object type.
    if (config.size() < 3) return std::nullopt;
    object_type = bits.take(17, 5);
  }
  // The ADTS header has three bits for the channel configuration: 8 to 15 cannot be carried.
  if (channel_config == 0 || channel_config > 7) return std::nullopt;
  if (frequency_index > 12) return std::nullopt;
  if (object_type < 1 || object_type > 4) return std::nullopt;
  return Adts{static_cast<std::uint8_t>(object_type), static_cast<std::uint8_t>(frequency_index),
              static_cast<std::uint8_t>(channel_config)};
}

std::optional<AacTrack> aac_track_in(std::unique_ptr<media::Source> source, std::optional<std::string> hint) {
  auto input = media::Input::open(std::move(source), hint ? "media." + *hint : std::string());
  if (!input) return std::nullopt;
  AVFormatContext* format = input->format();
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* codec = format->streams[i]->codecpar;
    if (codec->codec_id != AV_CODEC_ID_AAC) continue;
    // Only the first AAC track counts, usable or not.
    if (!codec->extradata || codec->extradata_size < 2) return std::nullopt;
    auto adts = adts_of({codec->extradata, static_cast<std::size_t>(codec->extradata_size)});
    AVRational base = format->streams[i]->time_base;
    if (!adts || base.num <= 0 || base.den <= 0) return std::nullopt;
    return AacTrack{std::move(*input), static_cast<int>(i), *adts, static_cast<std::uint32_t>(base.num),
                    static_cast<std::uint32_t>(base.den)};
  }
  return std::nullopt;
}

std::optional<AacTrack> aac_track(const std::filesystem::path& path) {
  auto source = media::Source::file(path);
  if (!source) return std::nullopt;
  return aac_track_in(std::move(source), media::extension_hint(path));
}

std::optional<Stretch> stretch_of(AacTrack track, double from, double to) {
  AVFormatContext* format = track.reader.format();
  const std::uint32_t num = track.time_base_num, den = track.time_base_den;
  if (from > 0) {
    // To the earliest frame that may be taken: a seek to `from` itself lands on the frame at or
    // before it and would miss one starting up to kEarly earlier. Whole seconds and the fraction
    // apart, so a large `from` loses no precision in the stamp.
    double at = std::max(from - kEarly, 0.0);
    double whole = std::trunc(at);
    double stamp = whole * den / num + (at - whole) * den / num;
    auto target = stamp >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(stamp);
    if (av_seek_frame(format, track.track_id, target, AVSEEK_FLAG_BACKWARD) < 0) return std::nullopt;
  }
  media::Packet packet(av_packet_alloc());
  if (!packet) return std::nullopt;
  Stretch stretch;
  bool taken = false;
  while (av_read_frame(format, packet.get()) >= 0) {
    struct Unref {
      AVPacket* p;
      ~Unref() { av_packet_unref(p); }
    } unref{packet.get()};
    if (packet->stream_index != track.track_id) continue;
    std::int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (stamp == AV_NOPTS_VALUE) continue;
    double start = seconds(stamp, num, den);
    if (!taken && start + kEarly < from) continue;
    if (start >= to) break;
    if (!track.adts.push({packet->data, static_cast<std::size_t>(packet->size)}, stretch.bytes)) return std::nullopt;
    if (!taken) stretch.start = start;
    taken = true;
    stretch.end = seconds(stamp + packet->duration, num, den);
  }
  if (!taken) return std::nullopt;
  return stretch;
}

std::string clip_name(double start) {
  return "video-" + std::to_string(rounded(std::max(start, 0.0) * 10));
}

std::int64_t offset_ms(double start) { return rounded(std::max(start, 0.0) * 1000); }

json shifted_tokens(json tokens, std::int64_t offset) {
  if (!tokens.is_array()) return tokens;
  for (json& token : tokens) {
    if (!token.is_array()) continue;
    for (std::size_t at : {std::size_t{1}, std::size_t{2}})
      if (token.size() > at && token[at].is_number())
        token[at] = token[at].get<double>() + static_cast<double>(offset);
  }
  return tokens;
}

}  // namespace quorvane::local_video
