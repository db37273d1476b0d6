// Timing primitives of the benchmark engine: the running mean and population variance of the call
// times, and the duration-bounded sequence of call indices that reads the clock only once per block
// of indices.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace orvane::core::frameworks {

// Mean and population variance (squared deviations divided by the count) of a
// series of call times, accumulated one value at a time (Welford's method):
// constant memory however long a run lasts, and stable for long series of
// nearly equal values. An empty series has a mean and variance of NaN.
class RunningTimeStats {
 public:
  void add(double value) {
    ++count_;
    const double delta = value - mean_;
    mean_ += delta / static_cast<double>(count_);
    squared_deviations_ += delta * (value - mean_);
  }

  std::uint64_t count() const { return count_; }
  double mean() const;
  double population_variance() const;

 private:
  std::uint64_t count_ = 0;
  double mean_ = 0.0;
  double squared_deviations_ = 0.0;
};

// The indices 0, 1, 2, ... handed out in blocks: before each block the elapsed
// time since the first request is checked, and the sequence ends at the first
// check that fails. A started block is always completed, so a run can exceed
// its duration by up to one block, and the clock is read once per block.
//
// The caller supplies the clock, the duration check and the block size, so
// that both may be arbitrary objects checked lazily (a block size that is not
// an integer fails only when the first block is built).
class TimedIndexSequence {
 public:
  // `now()` returns seconds; `within(elapsed)` says whether another block may
  // start; `resolution()` gives the block size, asked for at every block.
  template <typename Now, typename Within, typename Resolution>
  std::optional<std::int64_t> next(Now&& now, Within&& within, Resolution&& resolution) {
    if (finished_) return std::nullopt;
    if (!started_) {
      started_ = true;
      start_time_ = now();
    }
    try {
      while (position_ >= block_end_) {
        if (!within(now() - start_time_)) {
          finished_ = true;
          return std::nullopt;
        }
        const std::int64_t size = resolution();
        position_ = next_base_;
        block_end_ = next_base_ + std::max<std::int64_t>(size, 0);
        next_base_ += size;
      }
    } catch (...) {
      // Like a generator that raised: the sequence is over.
      finished_ = true;
      throw;
    }
    return position_++;
  }

  bool started() const { return started_; }
  bool finished() const { return finished_; }

 private:
  bool started_ = false;
  bool finished_ = false;
  double start_time_ = 0.0;
  std::int64_t next_base_ = 0;  // first index of the next block
  std::int64_t position_ = 0;   // next index to hand out
  std::int64_t block_end_ = 0;  // one past the current block's last index
};

}  // namespace orvane::core::frameworks
