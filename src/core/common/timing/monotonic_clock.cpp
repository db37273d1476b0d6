/*
 * Returns the steady clock's reading as fractional seconds counted from that clock's own zero
 * point.
 */
#include "core/common/timing/monotonic_clock.hpp"

#include <chrono>

namespace orvane::core {

double monotonic_seconds() {
  using Clock = std::chrono::steady_clock;
  static_assert(Clock::is_steady, "the CPU timer needs a clock that never goes back");
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

}  // namespace orvane::core
