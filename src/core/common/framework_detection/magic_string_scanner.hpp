// Finds which of a set of byte strings occur anywhere in a file, in one pass
// over bounded chunks. The search automaton carries its state from one chunk
// to the next, so an occurrence that straddles a chunk boundary is found, and
// memory stays the same whatever the file's size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::core {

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
  // found(). A path that cannot be opened or read as a file (a folder, a
  // missing permission) holds no pattern.
  std::vector<bool> scan_file(const std::string& path, size_t chunk_size = 1 << 20);

 private:
  struct Node {
    int32_t next[256];
    int32_t fail = 0;
    std::vector<int32_t> outputs;  // patterns ending here, including via fail links
  };

  std::vector<Node> nodes_;
  std::vector<bool> found_;
  size_t remaining_ = 0;
  int32_t state_ = 0;
};

}  // namespace orvane::core
