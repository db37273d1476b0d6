/*
 * Wraps POSIX descriptor calls, turning each failure into a SystemError that carries errno.
 */
#include "core/common/capture/file_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/common/system_error.hpp"

namespace orvane::core {

namespace {

[[noreturn]] void fail(int error_number) {
  throw SystemError(error_number, "");
}

}  // namespace

void FileDescriptor::reset() {
  // release() sets fd_ to -1 before close runs, and close's result is ignored.
  if (fd_ >= 0) ::close(release());
}

Pipe make_pipe() {
  int ends[2];
  // pipe2 sets close-on-exec on both ends atomically, leaving no window in which a forked child
  // could inherit them.
  if (::pipe2(ends, O_CLOEXEC) != 0) fail(errno);
  return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

FileDescriptor duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) fail(errno);
  return FileDescriptor(copy);
}

void redirect(int from_fd, int target_fd) {
  while (::dup2(from_fd, target_fd) < 0) {
    // EINTR and EBUSY are retried; Linux dup2 may report EBUSY while the target is being opened at
    // the same time.
    if (errno != EINTR && errno != EBUSY) fail(errno);
  }
}

void close_descriptor(int fd) {
  // After an interrupted close the descriptor is gone on Linux: never retry.
  if (::close(fd) != 0 && errno != EINTR) fail(errno);
}

void drain_until_end(int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    // Zero bytes means end of file; interrupted reads retry, and everything read is discarded.
    if (count == 0) return;
    if (count < 0 && errno != EINTR) fail(errno);
  }
}

}  // namespace orvane::core
