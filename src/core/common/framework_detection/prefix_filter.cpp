#include "core/common/framework_detection/prefix_filter.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVANE_PREFIX_FILTER_AVX2 1
#include <immintrin.h>
#endif

namespace orvane::core {

namespace {

#ifdef ORVANE_PREFIX_FILTER_AVX2

constexpr size_t kLanes = 32;

// The groups allowed at each of the 32 positions starting at `at`; reads
// kLanes + PrefixFilter::kMaxWidth - 1 bytes.
__attribute__((target("avx2"))) inline __m256i groups_at(const unsigned char* at,
                                                         const __m256i (&low)[3],
                                                         const __m256i (&high)[3]) {
  static_assert(PrefixFilter::kMaxWidth == 3, "one table pair per prefix byte");
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  __m256i groups = _mm256_set1_epi8(-1);
  for (size_t k = 0; k < 3; ++k) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k));
    const __m256i low_nibbles = _mm256_and_si256(bytes, nibble);
    const __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
    groups = _mm256_and_si256(groups, _mm256_shuffle_epi8(low[k], low_nibbles));
    groups = _mm256_and_si256(groups, _mm256_shuffle_epi8(high[k], high_nibbles));
  }
  return groups;
}

// Reports the first position of the 32 at `at` that some group allows (one
// must); a position past `end` is reported as `end`.
__attribute__((target("avx2"))) inline void first_candidate(const __m256i found, size_t at,
                                                            size_t end, size_t* from,
                                                            uint8_t* groups) {
  const uint32_t empty =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(found, _mm256_setzero_si256())));
  const unsigned lane = static_cast<unsigned>(__builtin_ctz(~empty));
  alignas(32) uint8_t lanes[kLanes];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), found);
  *groups = lanes[lane];
  *from = std::min(at + lane, end);
}

// Searches [*from, end) while whole 32-position steps fit in `size`; returns
// true with the first candidate in *from, or false with *from where the
// vector search stopped.
__attribute__((target("avx2"))) bool next_avx2(const unsigned char* data, size_t size, size_t* from,
                                               size_t end, const uint8_t (&by_low)[3][32],
                                               const uint8_t (&by_high)[3][32], uint8_t* groups) {
  const __m256i low[3] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(by_low[0])),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(by_low[1])),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(by_low[2]))};
  const __m256i high[3] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(by_high[0])),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(by_high[1])),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(by_high[2]))};
  const size_t readable = kLanes + PrefixFilter::kMaxWidth - 1;
  size_t at = *from;
  // Two steps per test: candidates are rare, so one branch for 64 positions.
  for (; at < end && size - at >= kLanes + readable; at += 2 * kLanes) {
    const __m256i first = groups_at(data + at, low, high);
    const __m256i second = groups_at(data + at + kLanes, low, high);
    const __m256i either = _mm256_or_si256(first, second);
    if (_mm256_testz_si256(either, either)) continue;
    if (_mm256_testz_si256(first, first)) {
      at += kLanes;
      first_candidate(second, at, end, from, groups);
    } else {
      first_candidate(first, at, end, from, groups);
    }
    return true;
  }
  for (; at < end && size - at >= readable; at += kLanes) {
    const __m256i found = groups_at(data + at, low, high);
    if (_mm256_testz_si256(found, found)) continue;
    first_candidate(found, at, end, from, groups);
    return true;
  }
  *from = at;
  return false;
}

bool avx2_available() {
  return __builtin_cpu_supports("avx2");
}

#else

bool avx2_available() {
  return false;
}

#endif

}  // namespace

PrefixFilter::PrefixFilter(const std::vector<std::string>& strings, bool vectorised)
    : vectorised_(vectorised && avx2_available()) {
  for (const std::string& text : strings) width_ = std::min(width_, text.size());

  // Neighbours in sorted order share leading bytes ("TFL2", "TFL3"), so a
  // group of them lets fewer other byte combinations through.
  std::vector<std::string> prefixes;
  for (const std::string& text : strings) prefixes.push_back(text.substr(0, width_));
  std::sort(prefixes.begin(), prefixes.end());
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  auto group_of = [&](const std::string& prefix) {
    const size_t rank = static_cast<size_t>(
        std::lower_bound(prefixes.begin(), prefixes.end(), prefix) - prefixes.begin());
    return rank * kGroups / prefixes.size();
  };

  for (size_t k = width_; k < kMaxWidth; ++k) {
    std::memset(by_low_nibble_[k], 0xff, sizeof by_low_nibble_[k]);
    std::memset(by_high_nibble_[k], 0xff, sizeof by_high_nibble_[k]);
  }
  for (const std::string& prefix : prefixes) {
    const auto bit = static_cast<uint8_t>(1u << group_of(prefix));
    for (size_t k = 0; k < width_; ++k) {
      const auto byte = static_cast<unsigned char>(prefix[k]);
      for (size_t half : {size_t{0}, size_t{16}}) {
        by_low_nibble_[k][half + (byte & 15)] |= bit;
        by_high_nibble_[k][half + (byte >> 4)] |= bit;
      }
    }
  }
  for (size_t k = 0; k < kMaxWidth; ++k) {
    for (size_t byte = 0; byte < 256; ++byte) {
      by_byte_[k][byte] = by_low_nibble_[k][byte & 15] & by_high_nibble_[k][byte >> 4];
    }
  }
  for (size_t index = 0; index < strings.size(); ++index) {
    members_[group_of(strings[index].substr(0, width_))].push_back(static_cast<int32_t>(index));
  }
}

size_t PrefixFilter::next(const unsigned char* data, size_t size, size_t from, size_t end,
                          uint8_t* groups) const {
#ifdef ORVANE_PREFIX_FILTER_AVX2
  if (vectorised_ && next_avx2(data, size, &from, end, by_low_nibble_, by_high_nibble_, groups)) {
    return from;
  }
#endif
  return next_portable(data, size, from, end, groups);
}

size_t PrefixFilter::next_portable(const unsigned char* data, size_t size, size_t from, size_t end,
                                   uint8_t* groups) const {
  if (size < width_) return end;
  const size_t last = std::min(end, size - width_ + 1);
  auto allowed_at = [this](const unsigned char* bytes) {
    return static_cast<uint8_t>(by_byte_[0][bytes[0]] & by_byte_[1][bytes[1]] &
                                by_byte_[2][bytes[2]]);
  };
  size_t at = from;
  // Eight positions per branch: candidates are rare, and the lookups of
  // neighbouring positions do not wait on one another.
  constexpr size_t kBlock = 8;
  for (; at + kBlock <= last && size - at >= kBlock + kMaxWidth - 1; at += kBlock) {
    uint8_t any = 0;
    for (size_t lane = 0; lane < kBlock; ++lane) any |= allowed_at(data + at + lane);
    if (any) break;
  }
  for (; at < last && size - at >= kMaxWidth; ++at) {
    if (const uint8_t allowed = allowed_at(data + at)) {
      *groups = allowed;
      return at;
    }
  }
  // The last positions of a prefix shorter than kMaxWidth: the missing bytes
  // are looked up in tables that allow every group.
  for (; at < last; ++at) {
    unsigned char window[kMaxWidth] = {};
    std::memcpy(window, data + at, size - at);
    if (const uint8_t allowed = allowed_at(window)) {
      *groups = allowed;
      return at;
    }
  }
  return end;
}

}  // namespace orvane::core
