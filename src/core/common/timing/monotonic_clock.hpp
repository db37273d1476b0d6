// The host's monotonic high-resolution clock, as the CPU timer reads it.
#pragma once

namespace orvane::core {

// Seconds since the clock's own zero point (not the epoch); never goes back.
double monotonic_seconds();

}  // namespace orvane::core
