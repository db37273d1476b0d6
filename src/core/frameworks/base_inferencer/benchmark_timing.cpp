/*
 * Reads out the statistics that RunningTimeStats::add accumulates, giving NaN before any value is
 * added.
 */
#include "core/frameworks/base_inferencer/benchmark_timing.hpp"

#include <limits>

namespace orvane::core::frameworks {

double RunningTimeStats::mean() const {
  return count_ == 0 ? std::numeric_limits<double>::quiet_NaN() : mean_;
}

double RunningTimeStats::population_variance() const {
  if (count_ == 0) return std::numeric_limits<double>::quiet_NaN();
  // Divides by the count rather than count minus one, so a single value gives 0.
  return squared_deviations_ / static_cast<double>(count_);
}

}  // namespace orvane::core::frameworks
