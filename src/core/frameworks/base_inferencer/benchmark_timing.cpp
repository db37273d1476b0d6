#include "core/frameworks/base_inferencer/benchmark_timing.hpp"

#include <chrono>
#include <limits>

namespace orvane::core::frameworks {

double monotonic_seconds() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

std::int64_t monotonic_nanoseconds() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double RunningTimeStats::mean() const {
  return count_ == 0 ? std::numeric_limits<double>::quiet_NaN() : mean_;
}

double RunningTimeStats::population_variance() const {
  if (count_ == 0) return std::numeric_limits<double>::quiet_NaN();
  return squared_deviations_ / static_cast<double>(count_);
}

}  // namespace orvane::core::frameworks
