// Finds which of a set of byte strings occur anywhere in a file, in one pass
// over bounded chunks. The last bytes of each chunk are kept until the next
// one arrives, so an occurrence that straddles a chunk boundary is found, and
// memory stays the same whatever the file's size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane::core {

// Thrown when the caller's keep_going test stops a scan.
struct ScanInterrupted {};

class MagicStringScanner {
 public:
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
  std::vector<bool> scan_file(const std::string& path, size_t chunk_size = 1 << 20,
                              const std::function<bool()>& keep_going = {});

 private:
  // Checks every pattern that could start at each position in [begin, end)
  // of `data` (size bytes); a pattern must lie wholly inside `data`.
  void scan(const unsigned char* data, size_t size, size_t begin, size_t end);
  void mark(int32_t index);

  std::vector<std::string> patterns_;
  // Candidate starts are found by their first two bytes: a bit per pair says
  // whether any pattern starts with it, and the map lists those patterns.
  // Each position is tested on its own (no chain from one byte to the next),
  // so the test runs at close to memory speed.
  std::vector<uint64_t> pair_bits_;
  std::unordered_map<uint32_t, std::vector<int32_t>> by_pair_;
  std::vector<int32_t> single_bytes_;  // patterns one byte long
  size_t longest_ = 0;
  std::string tail_;  // the last longest_ - 1 bytes fed
  std::vector<bool> found_;
  size_t remaining_ = 0;
};

}  // namespace orvane::core
