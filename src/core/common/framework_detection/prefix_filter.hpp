// Picks out the positions in a buffer where one of a set of byte strings may
// start, judging each position by its first few bytes only. The strings'
// prefixes are sorted into up to eight groups; for every prefix byte a table
// indexed by the byte's low nibble and one indexed by its high nibble say which
// groups allow that byte. A position survives when some group allows all its
// bytes. The tables are sixteen bytes each, so on x86-64 with AVX2 one shuffle
// looks up 32 positions at once and the filter runs faster than memory is read.
// A survivor may still be a false alarm: the caller compares the strings of
// its groups in full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::core {

class PrefixFilter {
 public:
  static constexpr size_t kGroups = 8;
  // Longer prefixes let fewer random positions through but cost a lookup more
  // per byte; with three, about one random position in fifty thousand passes
  // for the detection table's twenty strings.
  static constexpr size_t kMaxWidth = 3;

  // `strings` must be non-empty. `vectorised` false keeps to the portable
  // byte-at-a-time search (what runs on processors without AVX2).
  explicit PrefixFilter(const std::vector<std::string>& strings, bool vectorised = true);

  // The first position p in [from, end), end <= size, where a string of some group may
  // start and its prefix lies inside the `size` bytes of `data`; `end` when
  // there is none. `*groups` gets one bit per group whose prefix bytes match.
  size_t next(const unsigned char* data, size_t size, size_t from, size_t end,
              uint8_t* groups) const;

  // Indexes of the strings whose prefix belongs to group `group`.
  const std::vector<int32_t>& members(size_t group) const { return members_[group]; }

 private:
  size_t next_portable(const unsigned char* data, size_t size, size_t from, size_t end,
                       uint8_t* groups) const;

  size_t width_ = kMaxWidth;  // the shortest string's length, at most kMaxWidth
  // [prefix byte][nibble], each 16-byte table stored twice for the two halves
  // of a 32-byte register. Bytes past width_ allow every group.
  uint8_t by_low_nibble_[kMaxWidth][32] = {};
  uint8_t by_high_nibble_[kMaxWidth][32] = {};
  // Both tables combined per byte value, for the byte-at-a-time search.
  uint8_t by_byte_[kMaxWidth][256] = {};
  std::vector<int32_t> members_[kGroups];
  bool vectorised_ = false;
};

}  // namespace orvane::core
