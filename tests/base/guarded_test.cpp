/*
 * Checks that Guarded poisons itself when an exception leaves a scope that holds its lock. Later
 * locks then fail with an error text instead of handing out the value.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace quorvane;

// The throw unwinds while the lock is held. Every later lock then reports the poisoned error, even
// from another thread.
TEST(Guarded, FailureInsideALockedScopePoisonsIt) {
  Guarded<int> value(1);
  std::thread failing([&] {
    try {
      auto held = value.lock();
      **held = 2;
      throw std::runtime_error("task failed");
    } catch (...) {
    }
  });
  failing.join();
  auto later = value.lock();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(value.poisoned());
}

// An exception thrown while no lock is held leaves the value usable, with the last write still
// there.
TEST(Guarded, NormalUseStaysHealthy) {
  Guarded<std::string> value;
  {
    auto held = value.lock();
    ASSERT_TRUE(held.ok());
    **held = "x";
  }
  try {
    throw std::runtime_error("outside any lock");
  } catch (...) {
  }
  auto again = value.lock();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(**again, "x");
}
