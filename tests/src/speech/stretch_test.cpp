/*
 * Checks the Stretcher's frame sizes per sample rate and how append, run_until and finish work
 * together: nothing comes out until a full window is in, output length scales with one over the
 * rate, and finish caps the tail using samples_out, which the caller advances.
 */
#include "src/speech/stretch.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/pulse_server.hpp"

using quorvane::stretch::Stretcher;

// The search column is the rate divided by 100, rounded down (22050 gives 220); the window lengths
// are pinned case by case, down to a 500 Hz rate.
TEST(Stretcher, FrameSizesFollowTheRate) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t n, g, j;
  } cases[] = {{16000, 480, 240, 160}, {22050, 660, 330, 220}, {24000, 720, 360, 240},
               {44100, 1322, 661, 441}, {48000, 1440, 720, 480}, {500, 16, 8, 5}};
  for (auto& c : cases) {
    Stretcher s(c.rate);
    EXPECT_EQ(s.window_len, c.n) << c.rate;
    EXPECT_EQ(s.window_len / 2, c.g) << c.rate;
    EXPECT_EQ(s.search, c.j) << c.rate;
  }
}

TEST(Stretcher, FirstFrameIsCopiedUnwindowedOnceAWindowIsIn) {
  Stretcher s(24000);
  auto in = quorvane::test::sine(300, 24000, 719);
  // 719 samples are one short of the 720-sample window at 24 kHz, so nothing comes out; one more
  // sample releases half a window, 360 samples, equal to the input.
  s.append(in);
  EXPECT_TRUE(s.run_until(UINT64_MAX, 1.0).empty());
  s.append({0.1f});
  auto out = s.run_until(UINT64_MAX, 1.0);
  ASSERT_EQ(out.size(), 360u);
  for (std::size_t i = 0; i < 360; ++i) ASSERT_EQ(out[i], in[i]);
}

TEST(Stretcher, SineKeepsItsLevelAndLengthFollowsTheRate) {
  for (double rate : {0.5, 1.0, 1.5, 2.0}) {
    Stretcher s(24000);
    auto in = quorvane::test::sine(440, 24000, 48000);
    s.append(in);
    auto out = s.run_until(UINT64_MAX, rate);
    // finish reads samples_out, so what run_until returned is counted before the tail is asked
    // for.
    s.samples_out += out.size();
    auto rest = s.finish(rate);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_NEAR(static_cast<double>(out.size()), 48000 / rate, 48000 / rate * 0.02) << rate;
    std::vector<float> middle(out.begin() + out.size() / 4, out.end() - out.size() / 4);
    EXPECT_NEAR(quorvane::test::tone_level(middle, 440, 24000), 0.5, 0.05) << rate;
  }
}

TEST(Stretcher, FinishBoundsAndResets) {
  Stretcher empty(24000);
  EXPECT_TRUE(empty.finish(1.0).empty());
  Stretcher s(24000);
  s.append(std::vector<float>(24000, 0.2f));
  s.samples_out = 10000;
  // 24000 samples in at rate 2 aim at 12000 out; 10000 already counted leaves at most 2000.
  EXPECT_LE(s.finish(2.0).size(), 2000u);
  EXPECT_FALSE(s.started);
  EXPECT_EQ(s.samples_in, 0u);
  auto in = quorvane::test::sine(300, 24000, 720);
  s.append(in);
  auto out = s.run_until(UINT64_MAX, 1.0);
  ASSERT_EQ(out.size(), 360u);
  EXPECT_EQ(out[100], in[100]);  // a new first frame, unwindowed
}
