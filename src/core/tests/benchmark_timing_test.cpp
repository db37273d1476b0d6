/*
 * Checks two timing helpers: RunningTimeStats, which keeps a running count, mean and population
 * variance one value at a time, and TimedIndexSequence, which hands out consecutive indices in
 * blocks while time remains. Each call to next takes three things: a clock callable, a predicate
 * on elapsed time, and a callable giving the block size. The tests drive it with a hand-advanced
 * FakeClock through drain. They count clock readings to fix exactly when the clock is consulted.
 * Once next has returned nothing, or its size callable has thrown, later calls return nothing.
 */
#include "core/frameworks/base_inferencer/benchmark_timing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using orvane::core::frameworks::RunningTimeStats;
using orvane::core::frameworks::TimedIndexSequence;

TEST(RunningTimeStats, MatchesTwoPassMeanAndPopulationVariance) {
  const std::vector<double> values = {1.5, 2.0, 2.5, 10.0, 0.25, 3.0};
  RunningTimeStats stats;
  double sum = 0.0;
  for (double v : values) {
    stats.add(v);
    sum += v;
  }
  // The reference is computed independently in two passes: mean first, then squared deviations
  // from it.
  const double mean = sum / values.size();
  double squares = 0.0;
  for (double v : values) squares += (v - mean) * (v - mean);
  EXPECT_EQ(stats.count(), values.size());
  EXPECT_DOUBLE_EQ(stats.mean(), mean);
  // Population variance divides by n (6 here), not n - 1.
  EXPECT_DOUBLE_EQ(stats.population_variance(), squares / values.size());
}

TEST(RunningTimeStats, EmptySeriesIsNaNAndSingleValueHasNoVariance) {
  RunningTimeStats empty;
  // With no values both results are NaN, not zero.
  EXPECT_TRUE(std::isnan(empty.mean()));
  EXPECT_TRUE(std::isnan(empty.population_variance()));
  RunningTimeStats one;
  one.add(4.0);
  EXPECT_EQ(one.mean(), 4.0);
  EXPECT_EQ(one.population_variance(), 0.0);
}

TEST(RunningTimeStats, StaysAccurateForLongSeriesOfCloseValues) {
  // A large offset with a tiny spread defeats the naive sum-of-squares formula.
  RunningTimeStats stats;
  // Values alternate 1e6 + 0.001 and 1e6 - 0.001, so the mean is exactly 1e6 and every deviation
  // is 0.001, giving a variance of 1e-6 that must hold to within 1e-9.
  for (int i = 0; i < 1000000; ++i) stats.add(1e6 + (i % 2 == 0 ? 0.001 : -0.001));
  EXPECT_NEAR(stats.mean(), 1e6, 1e-6);
  EXPECT_NEAR(stats.population_variance(), 1e-6, 1e-9);
}

// A clock that the test advances by hand, counting its readings.
struct FakeClock {
  double now = 100.0;
  int reads = 0;
  // Each call counts as one reading, so tests can check how often the sequence consults the clock.
  double operator()() {
    ++reads;
    return now;
  }
};

// Pulls items from next until it yields nothing, moving fake time forward by advance_per_item
// after each item; the 10000 cap keeps a sequence that never ends from looping forever.
std::vector<std::int64_t> drain(TimedIndexSequence& sequence, FakeClock& clock, double duration,
                                std::int64_t resolution, double advance_per_item = 0.0) {
  std::vector<std::int64_t> items;
  auto within = [duration](double elapsed) { return elapsed < duration; };
  auto size = [resolution] { return resolution; };
  // std::ref wraps the clock in a reference_wrapper, so readings land on this FakeClock and its
  // count, not on a copy.
  while (auto item = sequence.next(std::ref(clock), within, size)) {
    items.push_back(*item);
    clock.now += advance_per_item;
    if (items.size() > 10000) break;
  }
  return items;
}

TEST(TimedIndexSequence, HandsOutWholeBlocksUntilTheDurationHasElapsed) {
  // Two checks pass (elapsed 0 and 3 < 5), the third (elapsed 6) ends it.
  TimedIndexSequence sequence;
  FakeClock clock;
  // With resolution 3 and 1.0 per item, each block of three moves the clock by 3: checks see
  // elapsed 0, 3 and then 6.
  auto items = drain(sequence, clock, 5.0, 3, 1.0);
  EXPECT_EQ(items, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
  // One reading for the start and one per check.
  EXPECT_EQ(clock.reads, 4);
  EXPECT_TRUE(sequence.finished());
  // A finished sequence stays finished even when the predicate would accept any elapsed time.
  EXPECT_FALSE(sequence.next(
      std::ref(clock), [](double) { return true; }, [] { return 3; }));
}

TEST(TimedIndexSequence, ZeroOrNegativeDurationGivesNothing) {
  for (double duration : {0.0, -1.0}) {
    TimedIndexSequence sequence;
    FakeClock clock;
    // The first check sees elapsed 0, and 0 < 0 and 0 < -1 are both false, so no block is handed
    // out.
    EXPECT_TRUE(drain(sequence, clock, duration, 100).empty());
  }
}

TEST(TimedIndexSequence, NoClockIsReadBeforeTheFirstRequest) {
  TimedIndexSequence sequence;
  FakeClock clock;
  EXPECT_FALSE(sequence.started());
  EXPECT_EQ(clock.reads, 0);
  clock.now += 1000.0;  // time before the first request does not count
  // The start is read at the first request (time 1100), so the block of 100 items is handed out at
  // elapsed 0; it moves the clock by 100 * 0.02 = 2.0 >= 1.0, so the next check ends it at exactly
  // 100 items.
  auto items = drain(sequence, clock, 1.0, 100, 0.02);
  EXPECT_EQ(items.size(), 100u);
}

TEST(TimedIndexSequence, EmptyBlocksKeepCheckingUntilTheDurationEnds) {
  TimedIndexSequence sequence;
  FakeClock clock;
  int checks = 0;
  auto within = [&](double elapsed) {
    ++checks;
    clock.now += 1.0;
    return elapsed < 3.0;
  };
  // Each check moves the clock by 1, so the checks see elapsed 0, 1 and 2 with empty blocks and
  // fail at 3: four checks, no item.
  EXPECT_FALSE(sequence.next(std::ref(clock), within, [] { return std::int64_t{0}; }));
  EXPECT_EQ(checks, 4);
}

TEST(TimedIndexSequence, AFailingBlockSizeEndsTheSequence) {
  TimedIndexSequence sequence;
  FakeClock clock;
  auto within = [](double) { return true; };
  // The exception from the size callable passes straight out of next.
  EXPECT_THROW(sequence.next(std::ref(clock), within,
                             []() -> std::int64_t { throw std::runtime_error("bad size"); }),
               std::runtime_error);
  // After the throw the sequence is over, even though time remains and the size is now valid.
  EXPECT_FALSE(sequence.next(std::ref(clock), within, [] { return std::int64_t{5}; }));
}

}  // namespace
