/*
 * Finds which of a fixed set of byte patterns occur in a stream of chunks. PrefixFilter proposes
 * each position where some pattern group's prefix fits, and scan compares that group's patterns
 * there in full. feed keeps the last longest_ - 1 bytes, so a match split across two chunks is
 * still seen. found_ and remaining_ are the shared state: once remaining_ reaches zero, scan and
 * feed return at once. scan_file calls reset before feeding chunks read from a regular file.
 */
#include "core/common/framework_detection/magic_string_scanner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/common/capture/file_descriptor.hpp"
#include "core/common/error.hpp"

namespace orvane::core {

namespace {

// Runs in the initialiser list, so an empty pattern throws before filter_ is built from the
// patterns.
const std::vector<std::string>& non_empty(const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (pattern.empty()) throw Error(ErrorKind::InvalidArgument, "empty magic string");
  }
  return patterns;
}

}  // namespace

// Members are built in declaration order, so patterns_ and its check come before filter_.
MagicStringScanner::MagicStringScanner(const std::vector<std::string>& patterns)
    : patterns_(non_empty(patterns)),
      filter_(patterns),
      found_(patterns.size(), false),
      remaining_(patterns.size()) {
  for (const std::string& pattern : patterns_) longest_ = std::max(longest_, pattern.size());
}

// Guards against a second match of the same index decrementing remaining_ twice.
void MagicStringScanner::mark(int32_t index) {
  if (!found_[index]) {
    found_[index] = true;
    --remaining_;
  }
}

// next returns `end` when no candidate is left. Each set bit of `groups` names a group: groups &
// (groups - 1) clears the lowest bit and ctz gives its index, so 0b0110 visits group 1, then group
// 2.
void MagicStringScanner::scan(const unsigned char* data, size_t size, size_t begin, size_t end) {
  uint8_t groups = 0;
  for (size_t at = filter_.next(data, size, begin, end, &groups); at < end;
       at = filter_.next(data, size, at + 1, end, &groups)) {
    for (; groups != 0; groups &= static_cast<uint8_t>(groups - 1)) {
      for (const int32_t index : filter_.members(static_cast<size_t>(__builtin_ctz(groups)))) {
        const std::string& pattern = patterns_[index];
        // The size test keeps memcmp inside `data`; a pattern running past this buffer's end is
        // caught by the seam scan of the next feed.
        if (!found_[index] && pattern.size() <= size - at &&
            std::memcmp(data + at, pattern.data(), pattern.size()) == 0) {
          mark(index);
        }
      }
    }
    if (remaining_ == 0) return;
  }
}

void MagicStringScanner::feed(const char* data, size_t size) {
  // Nothing is kept or scanned once every pattern is found, or for an empty chunk.
  if (remaining_ == 0 || size == 0) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  // Occurrences that start in the kept tail and end in the new bytes.
  if (!tail_.empty()) {
    // Joins the tail to up to longest_ - 1 new bytes but scans only the tail's positions, since
    // the full scan covers starts in the new bytes. With longest_ 5 and tail "abcd", positions 0
    // to 3 of "abcd" plus four new bytes are checked.
    const size_t joined = std::min(size, longest_ - 1);
    std::string seam = tail_ + std::string(data, joined);
    scan(reinterpret_cast<const unsigned char*>(seam.data()), seam.size(), 0, tail_.size());
  }
  scan(bytes, size, 0, size);

  // Any occurrence that does not fit in this chunk starts in its last longest_ - 1 bytes, so that
  // is all the tail must hold.
  const size_t keep = longest_ - 1;
  if (size >= keep) {
    tail_.assign(data + size - keep, keep);
  } else {
    // A chunk shorter than the tail is appended and the front trimmed, keeping the last longest_ -
    // 1 bytes of everything fed.
    tail_.append(data, size);
    if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
  }
}

void MagicStringScanner::reset() {
  std::fill(found_.begin(), found_.end(), false);
  remaining_ = found_.size();
  tail_.clear();
}

std::vector<bool> MagicStringScanner::scan_file(const std::string& path, size_t chunk_size,
                                                const std::function<bool()>& keep_going) {
  reset();
  // Non-blocking, so that a FIFO without a writer cannot hold the open.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // After reset, an unopenable path returns all false.
  if (!file) return found_;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return found_;
  // A chunk_size of 0 makes read return 0, so the loop ends at once.
  std::unique_ptr<char[]> buffer(new char[chunk_size]);
  while (remaining_ > 0) {
    if (keep_going && !keep_going()) throw ScanInterrupted{};
    const ssize_t count = ::read(file.get(), buffer.get(), chunk_size);
    // An interrupted read goes back to the loop head, where keep_going is asked again.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;  // end of file, or an unreadable file
    feed(buffer.get(), static_cast<size_t>(count));
  }
  return found_;
}

}  // namespace orvane::core
