/*
 * Checks that monotonic_seconds never decreases over 1000 back-to-back reads, and that a 20 ms
 * sleep measures between 0.019 and 2.0, which pins the unit to seconds.
 */
#include "core/common/timing/monotonic_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orvane::core {
namespace {

TEST(MonotonicClock, NeverGoesBackAndMeasuresSleepsInSeconds) {
  double previous = monotonic_seconds();
  for (int i = 0; i < 1000; ++i) {
    const double now = monotonic_seconds();
    ASSERT_GE(now, previous);
    previous = now;
  }
  const double start = monotonic_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double elapsed = monotonic_seconds() - start;
  EXPECT_GE(elapsed, 0.019);
  EXPECT_LT(elapsed, 2.0);  // seconds, not milliseconds or nanoseconds
}

}  // namespace
}  // namespace orvane::core
