// Cutting a stretch of a video's sound as ADTS: the header bytes against hand-computed ones, the
// AudioSpecificConfig rules, and stretches of ffmpeg-made videos decoded back to their tones.
#include "src/filejobs/stretches.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "src/live/compact.hpp"
#include "tests/support/ffmpeg.hpp"
#include "tests/support/no_web_files.hpp"
#include "tests/support/temp_folder.hpp"

namespace quorvane::local_video {
namespace {

namespace fs = std::filesystem;
using test_support::ffmpeg;
using test_support::TempFolder;

std::vector<unsigned char> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(AdtsTest, HeaderBytesAsTheStandardLaysThemOut) {
  struct Case {
    Adts adts;
    std::size_t frame;
    std::vector<unsigned char> header;
  } cases[] = {
      // LC, 44.1 kHz, stereo; 107 bytes in all.
      {{2, 4, 2}, 100, {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}},
      // Main, 48 kHz, 7.1 (configuration 7: its high bit sits in byte 2).
      {{1, 3, 7}, 0, {0xFF, 0xF1, 0x0D, 0xC0, 0x00, 0xFF, 0xFC}},
      // LTP, 8 kHz, mono, the largest frame: length 8,191 fills all 13 bits.
      {{4, 11, 1}, 8184, {0xFF, 0xF1, 0xEC, 0x43, 0xFF, 0xFF, 0xFC}},
  };
  for (const Case& c : cases) {
    std::string frame(c.frame, '\x5A');
    std::string out = "before";
    ASSERT_TRUE(c.adts.push({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()}, out));
    ASSERT_EQ(out.size(), 6 + 7 + c.frame);
    EXPECT_EQ(bytes_of(out.substr(6, 7)), c.header) << "frame of " << c.frame;
    EXPECT_EQ(out.substr(13), frame);
  }
}

TEST(AdtsTest, AFrameTooLongForThirteenBitsIsRefusedWithoutTouchingTheOutput) {
  std::string frame(8185, '\x01');
  std::string out = "kept";
  EXPECT_FALSE((Adts{2, 4, 2}.push({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()}, out)));
  EXPECT_EQ(out, "kept");
}

TEST(AdtsTest, ConfigurationsThatAdtsCanOrCannotCarry) {
  struct Case {
    std::vector<std::uint8_t> config;
    std::optional<Adts> expected;
  } cases[] = {
      {{0x12, 0x10}, Adts{2, 4, 2}},              // LC 44.1 kHz stereo
      {{0x11, 0x88}, Adts{2, 3, 1}},              // LC 48 kHz mono
      {{0x0B, 0x88}, Adts{1, 7, 1}},              // Main 22.05 kHz mono
      {{0x13, 0x10, 0x56, 0xE5}, Adts{2, 6, 2}},  // with trailing extension bytes
      // Explicit SBR: 24 kHz core, extension index 3, core type LC (bits 17-21 = 00010).
      {{0x2B, 0x11, 0x88}, Adts{2, 6, 2}},
      {{0x2B, 0x11}, std::nullopt},               // explicit SBR in 2 bytes
      {{0xEB, 0x11, 0x88}, Adts{2, 6, 2}},       // explicit PS (29) over LC
      {{0x16, 0x90}, std::nullopt},               // frequency index 13
      {{0x12, 0x00}, std::nullopt},               // channel configuration 0
      {{0x12, 0x40}, std::nullopt},               // channel configuration 8: no 3-bit form
      {{0x12, 0x78}, std::nullopt},               // channel configuration 15
      {{0x32, 0x10}, std::nullopt},               // object type 6
      {{0x12}, std::nullopt},                     // too short
  };
  for (const Case& c : cases) {
    auto got = adts_of(c.config);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << int(c.config[0]);
    if (!got) continue;
    EXPECT_EQ(got->object_type, c.expected->object_type) << int(c.config[0]);
    EXPECT_EQ(got->frequency_index, c.expected->frequency_index) << int(c.config[0]);
    EXPECT_EQ(got->channel_config, c.expected->channel_config) << int(c.config[0]);
  }
}

// MP4 files muxed here with libavformat: AAC tracks with chosen configurations and frames of chosen
// sizes, one frame every 1024 samples at 48 kHz (the bytes are never decoded).
struct MuxedTrack {
  std::vector<std::uint8_t> config;
  std::vector<std::size_t> frames;  // sizes
};

bool mux(const fs::path& path, const std::vector<MuxedTrack>& tracks) {
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, "mp4", path.c_str()) < 0) return false;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> owned(out, [](AVFormatContext* c) {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  });
  for (const MuxedTrack& track : tracks) {
    AVStream* stream = avformat_new_stream(out, nullptr);
    stream->time_base = {1, 48000};
    AVCodecParameters* codec = stream->codecpar;
    codec->codec_type = AVMEDIA_TYPE_AUDIO;
    codec->codec_id = AV_CODEC_ID_AAC;
    codec->sample_rate = 48000;
    av_channel_layout_default(&codec->ch_layout, 2);
    codec->extradata = static_cast<std::uint8_t*>(av_mallocz(track.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(track.config.begin(), track.config.end(), codec->extradata);
    codec->extradata_size = static_cast<int>(track.config.size());
  }
  if (avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return false;
  if (avformat_write_header(out, nullptr) < 0) return false;
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    std::int64_t pts = 0;
    for (std::size_t size : tracks[t].frames) {
      media::Packet packet(av_packet_alloc());
      if (av_new_packet(packet.get(), static_cast<int>(size)) < 0) return false;
      std::fill(packet->data, packet->data + size, static_cast<std::uint8_t>(0x21 + t));
      packet->stream_index = static_cast<int>(t);
      packet->pts = packet->dts = av_rescale_q(pts, {1, 48000}, out->streams[t]->time_base);
      packet->duration = av_rescale_q(1024, {1, 48000}, out->streams[t]->time_base);
      packet->flags |= AV_PKT_FLAG_KEY;
      if (av_interleaved_write_frame(out, packet.get()) < 0) return false;
      pts += 1024;
    }
  }
  return av_write_trailer(out) >= 0;
}

TEST(MuxedStretchTest, OnlyTheFirstAacTrackCountsAndItsFramesMustFitAdts) {
  TempFolder folder;
  const std::vector<std::uint8_t> good = {0x11, 0x90}, sbr_short = {0x2B, 0x11}, index13 = {0x16, 0x90};
  const std::vector<std::size_t> frames(100, 300);
  struct Case {
    const char* name;
    std::vector<MuxedTrack> tracks;
    bool track;
  } cases[] = {
      {"good.mp4", {{good, frames}}, true},
      {"sbr-first.mp4", {{sbr_short, frames}, {good, frames}}, false},
      {"index13-first.mp4", {{index13, frames}, {good, frames}}, false},
      {"good-first.mp4", {{good, frames}, {sbr_short, frames}}, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(mux(folder.path / c.name, c.tracks)) << c.name;
    auto track = aac_track(folder.path / c.name);
    EXPECT_EQ(track.has_value(), c.track) << c.name;
    if (!track) continue;
    EXPECT_EQ(track->track_id, 0) << c.name;
    auto stretch = stretch_of(std::move(*track), 0.5, 1.0);
    ASSERT_TRUE(stretch) << c.name;
    // Only the first track's frames, each 300 bytes behind its 7-byte header.
    EXPECT_EQ(stretch->bytes.size() % 307, 0u) << c.name;
    EXPECT_EQ(stretch->bytes[7], '\x21') << c.name;
    EXPECT_EQ(stretch->bytes.find('\x22'), std::string::npos) << c.name;
  }

  // A frame of 8,184 bytes fits; one of 8,185 in the range spoils the whole stretch.
  std::vector<std::size_t> fits(100, 300), spoils(100, 300);
  fits[50] = 8184;
  spoils[50] = 8185;  // starts at 50 × 1024 / 48000 = 1.0667 s
  ASSERT_TRUE(mux(folder.path / "fits.mp4", {{good, fits}}));
  ASSERT_TRUE(mux(folder.path / "spoils.mp4", {{good, spoils}}));
  auto fitting = stretch_of(std::move(*aac_track(folder.path / "fits.mp4")), 1.0, 1.5);
  ASSERT_TRUE(fitting);
  EXPECT_NE(fitting->bytes.find(std::string("\xFF\xF1\x4C\x83\xFF\xFF\xFC", 7)), std::string::npos)
      << "the 8,191-byte frame's header";
  EXPECT_FALSE(stretch_of(std::move(*aac_track(folder.path / "spoils.mp4")), 1.0, 1.5));
  EXPECT_TRUE(stretch_of(std::move(*aac_track(folder.path / "spoils.mp4")), 0.0, 1.0)) << "outside the range";
}

TEST(ClipTest, NameAndTokenShiftCountAStartBelowZeroAsZero) {
  EXPECT_EQ(clip_name(12.34), "video-123");
  EXPECT_EQ(offset_ms(12.34), 12340);
  EXPECT_EQ(clip_name(12.35), "video-124");  // 123.5 rounds away from zero
  EXPECT_EQ(clip_name(-0.021333), "video-0");
  EXPECT_EQ(offset_ms(-0.021333), 0);
  json tokens = json::parse(R"([["a", 10, 250, "1", "vi", false], ["b", 5], ["c", "x", null], "odd", ["d"]])");
  json shifted = shifted_tokens(tokens, 12340);
  EXPECT_EQ(shifted.dump(), R"([["a",12350.0,12590.0,"1","vi",false],["b",12345.0],["c","x",null],"odd",["d"]])");
  EXPECT_TRUE(shifted[0][1].is_number_float());
  EXPECT_TRUE(shifted_tokens(json(nullptr), 5).is_null());
}

// A video whose sound is 440 Hz for 4 s, silence for 2 s, then 880 Hz for 4 s, at 48 kHz.
class StretchTest : public ::testing::Test {
 protected:
  static constexpr double kFrame = 1024.0 / 48000.0;
  static void SetUpTestSuite() {
    folder_ = new TempFolder("qv-stretch");
    const std::string sound =
        "aevalsrc=exprs='if(lt(t\\,4)\\,0.5*sin(2*PI*440*t)\\,if(lt(t\\,6)\\,0\\,0.5*sin(2*PI*880*t)))':"
        "s=48000:d=10";
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=10:size=64x48:rate=10", "-f", "lavfi", "-i", sound,
                        "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac", "-b:a", "128k",
                        (folder_->path / "talk.mp4").string()}));
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", sound, "-c:a", "aac", (folder_->path / "talk.mkv").string()}));
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", sound, "-c:a", "libopus", (folder_->path / "talk.webm").string()}));
  }
  static void TearDownTestSuite() { delete folder_; }
  static fs::path file(const char* name) { return folder_->path / name; }

  struct Heard {
    Stretch stretch;
    std::vector<float> samples;
    std::uint32_t rate = 0;
  };
  static Heard cut(const char* name, double from, double to) {
    auto track = aac_track(file(name));
    EXPECT_TRUE(track) << name;
    if (!track) return {};
    auto stretch = stretch_of(std::move(*track), from, to);
    EXPECT_TRUE(stretch) << from << ".." << to;
    if (!stretch) return {};
    auto decoded = compact::decoded(stretch->bytes, "aac");
    EXPECT_TRUE(decoded) << "the ADTS bytes decode";
    if (!decoded) return {std::move(*stretch)};
    return {std::move(*stretch), std::move(decoded->samples), decoded->rate};
  }

  // The tone between two times of the stretch's own clock, in Hz by zero crossings; 0 for silence.
  static double tone(const Heard& heard, double from, double to) {
    auto a = static_cast<std::size_t>(from * heard.rate), b = static_cast<std::size_t>(to * heard.rate);
    b = std::min(b, heard.samples.size());
    double energy = 0;
    std::size_t crossings = 0;
    for (std::size_t i = a; i < b; ++i) {
      energy += heard.samples[i] * heard.samples[i];
      if (i > a && (heard.samples[i - 1] < 0) != (heard.samples[i] < 0)) ++crossings;
    }
    if (b <= a || std::sqrt(energy / (b - a)) < 0.05) return 0;
    return crossings / 2.0 / (to - from);
  }

  static TempFolder* folder_;
};
TempFolder* StretchTest::folder_ = nullptr;

TEST_F(StretchTest, AStretchDecodesToTheToneOfThatPartOfTheFile) {
  Heard heard = cut("talk.mp4", 7.0, 9.0);
  ASSERT_FALSE(heard.samples.empty());
  EXPECT_EQ(heard.rate, 48000u);
  EXPECT_GE(heard.stretch.start, 7.0 - 0.05);
  EXPECT_LE(heard.stretch.start, 7.0);
  EXPECT_GE(heard.stretch.end, 9.0 - kFrame);
  EXPECT_LE(heard.stretch.end, 9.0 + kFrame);
  EXPECT_NEAR(heard.samples.size() / 48000.0, heard.stretch.end - heard.stretch.start, 0.001);
  EXPECT_NEAR(tone(heard, 0.1, 1.9), 880, 5);
}

// The 880 Hz tone begins 6 s into the file: in a stretch from 5 s it must begin 6 − start seconds in.
// Matroska has no edit list: there the encoder's priming frame delays the sound by one frame, in
// the player too.
TEST_F(StretchTest, TheSoundSitsAtTheStretchsOwnOffset) {
  for (auto [name, delay] : {std::pair{"talk.mp4", 0.0}, std::pair{"talk.mkv", kFrame}}) {
    SCOPED_TRACE(name);
    Heard heard = cut(name, 5.0, 7.0);
    ASSERT_FALSE(heard.samples.empty());
    std::size_t onset = 0;
    while (onset < heard.samples.size() && std::fabs(heard.samples[onset]) < 0.1f) ++onset;
    EXPECT_NEAR(onset / 48000.0, 6.0 - heard.stretch.start + delay, 0.003);
    EXPECT_EQ(tone(heard, 0.1, 0.8), 0);
    EXPECT_NEAR(tone(heard, 6.1 - heard.stretch.start, 6.9 - heard.stretch.start), 880, 5);
  }
}

// FFmpeg's edit list keeps the encoder's priming frame at −1024 samples, as the player shows it.
TEST_F(StretchTest, FromZeroTakesTheFirstFrameWithoutASeek) {
  Heard heard = cut("talk.mp4", 0, 2.0);
  ASSERT_FALSE(heard.samples.empty());
  EXPECT_NEAR(heard.stretch.start, -kFrame, 1e-9);
  EXPECT_EQ(clip_name(heard.stretch.start), "video-0");
  EXPECT_EQ(offset_ms(heard.stretch.start), 0);
  EXPECT_NEAR(tone(heard, 0.5 - heard.stretch.start, 1.5 - heard.stretch.start), 440, 5);
}

// Frame k of the track starts at (k − 1) × 1024 / 48000 s.
TEST_F(StretchTest, TheFramesTakenAtEitherEnd) {
  const double frame_start = 99 * kFrame;  // frame 100
  struct Case {
    double from, to;
    double start, end;
  } cases[] = {
      {frame_start + 0.04, 3.0, frame_start, -1},           // 0.04 s before from: taken
      {frame_start + 0.06, 3.0, frame_start + kFrame, -1},  // 0.06 s before: skipped
      {1.0, frame_start, -1, frame_start},                  // a frame starting at `to` is not taken
      {1.0, frame_start + 0.001, -1, frame_start + kFrame}, // the last one taken ends after `to`
  };
  for (const Case& c : cases) {
    auto track = aac_track(file("talk.mp4"));
    ASSERT_TRUE(track);
    auto stretch = stretch_of(std::move(*track), c.from, c.to);
    ASSERT_TRUE(stretch) << c.from << ".." << c.to;
    if (c.start >= 0) EXPECT_NEAR(stretch->start, c.start, 1e-9) << c.from;
    if (c.end >= 0) EXPECT_NEAR(stretch->end, c.end, 1e-9) << c.to;
  }
}

TEST_F(StretchTest, NoStretchPastTheEndAndNoTrackWithoutAac) {
  auto track = aac_track(file("talk.mp4"));
  ASSERT_TRUE(track);
  EXPECT_FALSE(stretch_of(std::move(*track), 11.0, 20.0));
  EXPECT_FALSE(aac_track(file("talk.webm")));
  EXPECT_FALSE(aac_track(folder_->path / "missing.mp4"));
  EXPECT_FALSE(aac_track_in(media::Source::bytes(""), "mp4"));
  EXPECT_FALSE(aac_track_in(media::Source::bytes("not a video at all"), "mp4"));
}

// The bridge's road: MP4 bytes in memory, hinted "mp4".
TEST_F(StretchTest, BytesInMemoryCutTheSameAsTheFile) {
  auto from_file = stretch_of(std::move(*aac_track(file("talk.mp4"))), 3.0, 5.0);
  auto in_memory = aac_track_in(media::Source::bytes(test_support::read_file(file("talk.mp4"))), "mp4");
  ASSERT_TRUE(in_memory);
  auto from_bytes = stretch_of(std::move(*in_memory), 3.0, 5.0);
  ASSERT_TRUE(from_file && from_bytes);
  EXPECT_EQ(from_bytes->bytes, from_file->bytes);
  EXPECT_EQ(from_bytes->start, from_file->start);
}

}  // namespace
}  // namespace quorvane::local_video
