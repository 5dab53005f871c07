/*
 * Checks the playback helpers: resampling, decoding base64 PCM chunks, reading chunk records from
 * JSON, turning floats into device sample bytes, and finally play_audio and stop_audio against a
 * test sound server. A play_audio call with no chunks returns the seconds still queued, which the
 * last test uses to see what a failed call leaves behind.
 */
#include "src/speech/playback.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>

#include "tests/support/pulse_server.hpp"

using namespace quorvane;
using namespace quorvane::playback;

// Doubling 24 kHz to 48 kHz turns 100 samples into 200, with odd outputs halfway between
// neighbours and the last output equal to the last input; an equal rate returns the input
// unchanged, and 48 kHz to 16 kHz keeps 100 / 3 = 33 samples.
TEST(Playback, LinearRateConversion) {
  std::vector<float> in(100);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  auto out = resample(in, 24000, 48000);
  ASSERT_EQ(out.size(), 200u);
  EXPECT_FLOAT_EQ(out[1], (in[0] + in[1]) / 2);
  EXPECT_FLOAT_EQ(out.back(), in.back());
  EXPECT_EQ(resample(in, 48000, 48000), in);
  EXPECT_EQ(resample(in, 48000, 16000).size(), 33u);
}

TEST(Playback, DecodingFormats) {
  struct Case {
    AudioChunk chunk;
    std::vector<float> samples;
    std::string error;
  } cases[] = {
      {{"AACAPwAAAL8=", "f32", 24000}, {1.0f, -0.5f}, ""},
      {{"AIAAQAA=", "s16", 24000}, {-1.0f, 0.5f}, ""},  // trailing odd byte ignored
      {{"AIAA", "s16", 24000}, {-1.0f}, ""},            // 3 bytes: one sample
      {{"AACAPw==", "s24", 24000}, {}, "Định dạng PCM không hợp lệ: s24"},
      {{"@@@", "f32", 24000}, {}, "Invalid base64 input"},
  };
  for (auto& c : cases) {
    auto got = decode(c.chunk);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.samples) << c.chunk.pcm;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(Playback, ChunkRecordsAsObjectOrArray) {
  // The object form ignores unknown keys, the array form is pcm, format and rate in that order,
  // and a missing or negative sampleRate is refused.
  auto obj = read_chunk(json{{"pcm", "AA=="}, {"format", "s16"}, {"sampleRate", 16000}, {"extra", 1}});
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->sample_rate, 16000u);
  auto arr = read_chunk(json::array({"AA==", "f32", 24000}));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->format, "f32");
  EXPECT_FALSE(read_chunk(json{{"pcm", "AA=="}, {"format", "s16"}}));
  EXPECT_FALSE(read_chunk(json{{"pcm", "AA=="}, {"format", "s16"}, {"sampleRate", -1}}));
}

TEST(Playback, DeviceSampleConversions) {
  unsigned char b[4];
  // Rebuilds the two bytes little-endian, so 1.0 must clamp to 32767 while -1.0 reaches -32768.
  auto s16 = [&](float x) { write_sample(x, audio_io::SampleFormat::S16, b); return static_cast<std::int16_t>(b[0] | b[1] << 8); };
  EXPECT_EQ(s16(1.0f), 32767);
  EXPECT_EQ(s16(-1.0f), -32768);
  EXPECT_EQ(s16(0.5f), 16384);
  auto s32 = [&](float x) { write_sample(x, audio_io::SampleFormat::S32, b); std::int32_t v; std::memcpy(&v, b, 4); return v; };
  EXPECT_EQ(s32(1.0f), INT32_MAX);
  EXPECT_EQ(s32(-1.0f), INT32_MIN);
  // U8 is offset by 128: silence is 128 and -1.0 is 0.
  write_sample(0.0f, audio_io::SampleFormat::U8, b);
  EXPECT_EQ(b[0], 128);
  write_sample(-1.0f, audio_io::SampleFormat::U8, b);
  EXPECT_EQ(b[0], 0);
}

TEST(Playback, PlaysToTheDefaultOutputAndReportsTheBacklog) {
  test::PulseServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto idle = play_audio({}, 1.0, false);
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(*idle, 0.0f);
  // One second at 24 kHz, at rate 3 (played at 2): about half a second waits.
  std::vector<float> tone = test::sine(440, 24000, 24000);
  // Base64 takes 4 characters per 3 bytes, so 96000 bytes of floats become 128000 characters; the
  // spare room holds the terminator, and strlen then trims the unused zeros.
  std::string pcm(tone.size() * 4 * 4 / 3 + 8, '\0');
  sodium_bin2base64(pcm.data(), pcm.size(), reinterpret_cast<unsigned char*>(tone.data()), tone.size() * 4,
                    sodium_base64_VARIANT_ORIGINAL);
  pcm.resize(std::strlen(pcm.c_str()));
  auto queued = play_audio({{pcm, "f32", 24000}}, 3.0, true);
  ASSERT_TRUE(queued);
  EXPECT_NEAR(*queued, 0.5, 0.06);
  auto bad = play_audio({{pcm, "f32", 24000}, {pcm, "s24", 24000}}, 1.0, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Định dạng PCM không hợp lệ: s24");
  auto after = play_audio({}, 1.0, false);
  EXPECT_GT(*after, 0.5f);  // the chunk before the bad one stays queued
  ASSERT_TRUE(stop_audio());
  EXPECT_EQ(*play_audio({}, 1.0, false), 0.0f);
  EXPECT_NE(server.pactl("list short sink-inputs").find("protocol-native"), std::string::npos);
}
