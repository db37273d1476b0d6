#include "core/common/framework_detection/magic_string_scanner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <queue>

#include "core/common/error.hpp"

namespace orvane::core {

MagicStringScanner::MagicStringScanner(const std::vector<std::string>& patterns)
    : found_(patterns.size(), false), remaining_(patterns.size()) {
  // Aho-Corasick: a trie of the patterns, then every missing transition filled
  // from the failure links so that scanning is one table lookup per byte.
  nodes_.emplace_back();
  std::fill(std::begin(nodes_[0].next), std::end(nodes_[0].next), -1);
  for (size_t index = 0; index < patterns.size(); ++index) {
    if (patterns[index].empty()) throw Error(ErrorKind::InvalidArgument, "empty magic string");
    int32_t node = 0;
    for (unsigned char byte : patterns[index]) {
      if (nodes_[node].next[byte] < 0) {
        nodes_[node].next[byte] = static_cast<int32_t>(nodes_.size());
        nodes_.emplace_back();
        std::fill(std::begin(nodes_.back().next), std::end(nodes_.back().next), -1);
      }
      node = nodes_[node].next[byte];
    }
    nodes_[node].outputs.push_back(static_cast<int32_t>(index));
  }

  std::queue<int32_t> pending;
  for (int byte = 0; byte < 256; ++byte) {
    int32_t& child = nodes_[0].next[byte];
    if (child < 0) {
      child = 0;
    } else {
      nodes_[child].fail = 0;
      pending.push(child);
    }
  }
  while (!pending.empty()) {
    const int32_t node = pending.front();
    pending.pop();
    const int32_t fail = nodes_[node].fail;
    const auto& inherited = nodes_[fail].outputs;
    nodes_[node].outputs.insert(nodes_[node].outputs.end(), inherited.begin(), inherited.end());
    for (int byte = 0; byte < 256; ++byte) {
      const int32_t child = nodes_[node].next[byte];
      if (child < 0) {
        nodes_[node].next[byte] = nodes_[fail].next[byte];
      } else {
        nodes_[child].fail = nodes_[fail].next[byte];
        pending.push(child);
      }
    }
  }
}

void MagicStringScanner::feed(const char* data, size_t size) {
  int32_t state = state_;
  for (size_t i = 0; i < size && remaining_ > 0; ++i) {
    state = nodes_[state].next[static_cast<unsigned char>(data[i])];
    for (const int32_t index : nodes_[state].outputs) {
      if (!found_[index]) {
        found_[index] = true;
        --remaining_;
      }
    }
  }
  state_ = state;
}

void MagicStringScanner::reset() {
  std::fill(found_.begin(), found_.end(), false);
  remaining_ = found_.size();
  state_ = 0;
}

std::vector<bool> MagicStringScanner::scan_file(const std::string& path, size_t chunk_size) {
  reset();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return found_;
  std::unique_ptr<char[]> buffer(new char[chunk_size]);
  while (remaining_ > 0) {
    const ssize_t count = ::read(fd, buffer.get(), chunk_size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;  // end of file, or a folder / unreadable entry
    feed(buffer.get(), static_cast<size_t>(count));
  }
  ::close(fd);
  return found_;
}

}  // namespace orvane::core
