// Read-aloud as the listener gets it: what reaches the speakers (the output's monitor), and the
// chunks refused before anything is sized after their sample rate.
#include <gtest/gtest.h>


#include "base/base64.hpp"
#include "src/speech/playback.hpp"
#include "tests/support/capture_fixture.hpp"
#include "tests/support/pulse_server.hpp"

using namespace quorvane;
using namespace quorvane::playback;

namespace {

std::string base64_of(const std::vector<float>& samples) {
  return base64::encode(samples.data(), samples.size() * sizeof(float));
}

}  // namespace

TEST(PlaybackTone, TheSpeakersPlayTheToneAtItsPitchAtEverySpeed) {
  test::PulseServer server;
  ASSERT_TRUE(server.ok());
  test::SourceRecorder speakers("out.monitor");
  ASSERT_TRUE(speakers.ok());
  for (double rate : {1.0, 2.0, 0.5}) {
    // 20 s of 440 Hz at 24 kHz: sped up or slowed down, the pitch stays (no 880 Hz, no 220 Hz).
    auto queued = play_audio({{base64_of(test::sine(440, 24000, 24000 * 20)), "f32", 24000}}, rate, true);
    ASSERT_TRUE(queued) << queued.error();
    // A loaded machine may leave short gaps in a low-latency stream; a clean tenth of a second at
    // the tone's level and pitch is what a listener hears.
    EXPECT_TRUE(speakers.hears(440, 0.5, {220, 880})) << "rate " << rate;
    ASSERT_TRUE(stop_audio());
    // Stopped: the speakers fall silent.
    EXPECT_TRUE(speakers.hears(440, 0.0)) << "still playing after stop_audio";
  }
}

TEST(PlaybackRates, OnlyRatesASoundCardPlaysAreTaken) {
  struct Case {
    json rate;
    bool taken;
  } cases[] = {
      {8000, true},    {16000, true},   {22050, true},   {24000, true},          {48000, true},
      {384000, true},  {24000.0, true}, {7999, false},   {384001, false},        {0, false},
      {-1, false},     {4.5, false},    {24000.5, false}, {1e300, false},        {4294967295u, false},
      {"24000", false}, {nullptr, false},
  };
  for (auto& c : cases) {
    for (json chunk : {json{{"pcm", "AACAPw=="}, {"format", "f32"}, {"sampleRate", c.rate}},
                       json::array({"AACAPw==", "f32", c.rate})}) {
      auto read = read_chunk(chunk);
      EXPECT_EQ(read.ok(), c.taken) << chunk.dump();
      if (read) {
        EXPECT_EQ(read->sample_rate, static_cast<std::uint32_t>(c.rate.get<double>())) << chunk.dump();
      } else {
        EXPECT_EQ(read.error().rfind("invalid value for `sampleRate`: " + c.rate.dump() +
                                         ", expected a whole number of hertz from 8000 to 384000",
                                     0),
                  0u)
            << read.error();
      }
    }
  }
}

TEST(PlaybackRates, AnAbsurdRateQueuesNothing) {
  test::PulseServer server;
  ASSERT_TRUE(server.ok());
  auto idle = play_audio({}, 1.0, false);
  ASSERT_TRUE(idle) << idle.error();
  std::string pcm = base64_of(test::sine(440, 24000, 24000));
  auto refused = play_audio({{pcm, "f32", 24000}, {pcm, "f32", 4294967295u}}, 1.0, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid value for `sampleRate`: 4294967295, expected a whole number of hertz from 8000 to 384000");
  auto waiting = play_audio({}, 1.0, false);
  ASSERT_TRUE(waiting);
  // The chunk before the refused one stays queued, and nothing more.
  EXPECT_GT(*waiting, 0.5f);
  EXPECT_LE(*waiting, 1.0f);
}
