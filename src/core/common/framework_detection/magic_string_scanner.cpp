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

uint32_t pair_at(const unsigned char* data) {
  return (uint32_t{data[0]} << 8) | data[1];
}

}  // namespace

MagicStringScanner::MagicStringScanner(const std::vector<std::string>& patterns)
    : patterns_(patterns),
      pair_bits_(65536 / 64, 0),
      found_(patterns.size(), false),
      remaining_(patterns.size()) {
  for (size_t index = 0; index < patterns_.size(); ++index) {
    const std::string& pattern = patterns_[index];
    if (pattern.empty()) throw Error(ErrorKind::InvalidArgument, "empty magic string");
    longest_ = std::max(longest_, pattern.size());
    if (pattern.size() == 1) {
      single_bytes_.push_back(static_cast<int32_t>(index));
      continue;
    }
    const uint32_t pair = pair_at(reinterpret_cast<const unsigned char*>(pattern.data()));
    pair_bits_[pair >> 6] |= uint64_t{1} << (pair & 63);
    by_pair_[pair].push_back(static_cast<int32_t>(index));
  }
}

void MagicStringScanner::mark(int32_t index) {
  if (!found_[index]) {
    found_[index] = true;
    --remaining_;
  }
}

void MagicStringScanner::scan(const unsigned char* data, size_t size, size_t begin, size_t end) {
  const uint64_t* bits = pair_bits_.data();
  end = std::min(end, size - 1);  // a pair needs two bytes
  for (size_t i = begin; i < end; ++i) {
    const uint32_t pair = pair_at(data + i);
    if (!((bits[pair >> 6] >> (pair & 63)) & 1)) continue;
    for (const int32_t index : by_pair_.find(pair)->second) {
      const std::string& pattern = patterns_[index];
      if (!found_[index] && pattern.size() <= size - i &&
          std::memcmp(data + i, pattern.data(), pattern.size()) == 0) {
        mark(index);
      }
    }
    if (remaining_ == 0) return;
  }
}

void MagicStringScanner::feed(const char* data, size_t size) {
  if (remaining_ == 0 || size == 0) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  for (const int32_t index : single_bytes_) {
    if (std::memchr(data, patterns_[index][0], size)) mark(index);
  }
  // Occurrences that start in the kept tail and end in the new bytes.
  if (!tail_.empty()) {
    const size_t joined = std::min(size, longest_ - 1);
    std::string seam = tail_ + std::string(data, joined);
    scan(reinterpret_cast<const unsigned char*>(seam.data()), seam.size(), 0, tail_.size());
  }
  scan(bytes, size, 0, size);

  const size_t keep = longest_ - 1;
  if (size >= keep) {
    tail_.assign(data + size - keep, keep);
  } else {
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
  if (!file) return found_;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return found_;
  std::unique_ptr<char[]> buffer(new char[chunk_size]);
  while (remaining_ > 0) {
    if (keep_going && !keep_going()) throw ScanInterrupted{};
    const ssize_t count = ::read(file.get(), buffer.get(), chunk_size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;  // end of file, or an unreadable file
    feed(buffer.get(), static_cast<size_t>(count));
  }
  return found_;
}

}  // namespace orvane::core
