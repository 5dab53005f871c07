/*
 * Checks zoom_factor, which picks a zoom step from the logical width (physical width divided by
 * scale), and apply_zoom_rule, which calls the setter only when that step differs from the one
 * kept as a double's bits in an atomic. The cases put the thresholds at 1800 and 2200 logical
 * pixels. A zero width, or a scale that is not a positive finite number, gives no factor.
 */
#include "src/app/main_zoom.hpp"

#include <gtest/gtest.h>

#include "tests/support/no_web_files.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

using namespace quorvane;

TEST(MainZoom, FactorByLogicalWidth) {
  struct Case {
    std::uint32_t width;
    double scale;
    std::optional<double> factor;
  } cases[] = {
      {1280, 1.0, 1.0},   {3599, 2.0, 1.0},   {1799, 1.0, 1.0},  {1800, 1.0, 1.12}, {3600, 2.0, 1.12},
      {2199, 1.0, 1.12},  {2200, 1.0, 1.18},  {4400, 2.0, 1.18}, {2700, 1.5, 1.12}, {3300, 1.5, 1.18},
      {0, 1.0, {}},       {1800, 0.0, {}},    {1800, -1.0, {}},
      {1800, std::numeric_limits<double>::infinity(), {}}, {1800, std::nan(""), {}},
  };
  for (auto& c : cases) EXPECT_EQ(zoom_factor(c.width, c.scale), c.factor) << c.width << " @ " << c.scale;
  // 1799.5 logical pixels (3599 physical at scale 2) stays below the first threshold.
  EXPECT_EQ(zoom_factor(3599, 2.0), 1.0);
}

TEST(MainZoom, SetsTheViewOnlyWhenTheFactorChanges) {
  // Starts at 1.0, the view's own factor, so any width under 1800 logical pixels sets nothing.
  std::atomic<std::uint64_t> bits{std::bit_cast<std::uint64_t>(1.0)};
  std::vector<double> set;
  auto rule = [&](std::uint32_t width, double scale) {
    apply_zoom_rule(width, scale, [&](double f) { set.push_back(f); }, bits);
  };
  rule(1280, 1.0);  // the view starts at 1.0: nothing to set
  rule(1900, 1.0);
  rule(2000, 1.0);
  rule(2199, 1.0);
  // 4000 / 2.0 = 2000 logical pixels, still the 1.12 step stored by the 1900 call, so no call.
  rule(4000, 2.0);  // another display, same logical width
  rule(2200, 1.0);
  // No factor for a zero width: nothing is set and 1.18 stays stored until 1700 brings back 1.0.
  rule(0, 1.0);
  rule(1700, 1.0);
  EXPECT_EQ(set, (std::vector<double>{1.12, 1.18, 1.0}));
  EXPECT_EQ(std::bit_cast<double>(bits.load()), 1.0);
}

TEST(MainZoom, AFailedSetIsNotRetriedForTheSameFactor) {
  std::atomic<std::uint64_t> bits{std::bit_cast<std::uint64_t>(1.0)};
  int calls = 0;
  apply_zoom_rule(1900, 1.0, [&](double) { ++calls; /* the view refused */ }, bits);
  apply_zoom_rule(1950, 1.0, [&](double) { ++calls; }, bits);
  // The refused 1.12 was stored anyway, so 1950, the same step, makes no second call.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(std::bit_cast<double>(bits.load()), 1.12);
}
