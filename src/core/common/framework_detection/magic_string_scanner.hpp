// Finds which of a set of byte strings occur anywhere in a file, in one pass
// over bounded chunks. The last bytes of each chunk are kept until the next
// one arrives, so an occurrence that straddles a chunk boundary is found, and
// memory stays the same whatever the file's size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/common/framework_detection/prefix_filter.hpp"

namespace orvane::core {

// Thrown when the caller's keep_going test stops a scan.
struct ScanInterrupted {};

class MagicStringScanner {
 public:
  // Small enough that a chunk is still in the processor's cache when the
  // search reads it just after the copy from the page cache, large enough
  // that system calls cost little: a whole scan then takes little more than
  // reading the file.
  static constexpr size_t kChunkSize = 256 << 10;

  // `patterns` must be non-empty strings; duplicates are allowed.
  explicit MagicStringScanner(const std::vector<std::string>& patterns);

  // found[i] is true when patterns[i] occurs in the bytes fed since the last
  // reset. Feeding stops early once every pattern has been seen.
  void feed(const char* data, size_t size);
  const std::vector<bool>& found() const { return found_; }
  bool all_found() const { return remaining_ == 0; }
  void reset();

  // Scans the file at `path` in chunks of `chunk_size` bytes and returns
  // found(). Only regular files are read: anything else (a folder, a FIFO, a
  // device such as /dev/zero) and a path that cannot be opened hold no
  // pattern, and opening never waits for a writer. `keep_going`, when given,
  // is asked before every chunk and after every interrupted read; false
  // stops the scan and throws ScanInterrupted.
  std::vector<bool> scan_file(const std::string& path, size_t chunk_size = kChunkSize,
                              const std::function<bool()>& keep_going = {});

 private:
  // Checks every pattern that could start at each position in [begin, end)
  // of `data` (size bytes); a pattern must lie wholly inside `data`.
  void scan(const unsigned char* data, size_t size, size_t begin, size_t end);
  void mark(int32_t index);

  std::vector<std::string> patterns_;
  PrefixFilter filter_;  // where a pattern may start; the rest is compared in full
  size_t longest_ = 0;
  std::string tail_;  // the last longest_ - 1 bytes fed
  std::vector<bool> found_;
  size_t remaining_ = 0;
};

}  // namespace orvane::core
