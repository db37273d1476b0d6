// File descriptors for the capture of native output: an owning handle that
// closes on destruction, close-on-exec pipes and duplicates, redirection of
// one descriptor onto another, and draining a read end to end of file.
#pragma once

#include <utility>

namespace orvane::core {

// Owns one open descriptor (or none, -1) and closes it when destroyed.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing; the caller owns the descriptor now.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor (if any), ignoring errors: for clean-up paths.
  void reset();

 private:
  int fd_ = -1;
};

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

// A pipe whose two ends are not inherited by child processes.
Pipe make_pipe();
// A new descriptor for what `fd` refers to, not inherited by child processes.
FileDescriptor duplicate(int fd);
// Makes `target_fd` refer to what `from_fd` refers to (dup2). The target is
// inheritable afterwards, as a standard descriptor is.
void redirect(int from_fd, int target_fd);
// Closes `fd`, reporting a failure (unlike FileDescriptor::reset).
void close_descriptor(int fd);
// Reads and discards everything from `fd` until end of file.
void drain_until_end(int fd);

}  // namespace orvane::core
