/*
 * Checks FileDescriptor ownership and its helpers: make_pipe, duplicate, redirect,
 * close_descriptor and drain_until_end. Descriptors these helpers create close on exec, while a
 * redirection target does not. Moving or releasing hands over ownership, so only the current owner
 * closes. Failed system calls surface as SystemError carrying errno. The tests inspect descriptors
 * with fcntl and read pipes to end of file to see where writes went.
 */
#include "core/common/capture/file_descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/common/system_error.hpp"

namespace orvane::core {
namespace {

bool is_open(int fd) {
  // F_GETFD fails on a descriptor that is not open.
  return ::fcntl(fd, F_GETFD) >= 0;
}
bool closes_on_exec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  ssize_t count;
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, count);
  return text;
}

TEST(FileDescriptor, ClosesWhatItOwnsAndNothingItReleased) {
  Pipe pipe = make_pipe();
  const int read_fd = pipe.read_end.get(), write_fd = pipe.write_end.get();
  EXPECT_TRUE(closes_on_exec(read_fd));
  EXPECT_TRUE(closes_on_exec(write_fd));
  {
    // Moving empties the source; the moved-to object closes write_fd when it leaves this scope.
    FileDescriptor moved = std::move(pipe.write_end);
    EXPECT_FALSE(pipe.write_end);
    EXPECT_EQ(moved.get(), write_fd);
  }
  EXPECT_FALSE(is_open(write_fd));
  // release gives up ownership, so the reset below must not close the descriptor.
  const int kept = pipe.read_end.release();
  pipe.read_end.reset();
  EXPECT_TRUE(is_open(kept));
  close_descriptor(kept);
  EXPECT_FALSE(is_open(kept));
}

TEST(FileDescriptor, RedirectSendsWritesIntoThePipeUntilRestored) {
  Pipe first = make_pipe(), second = make_pipe();
  // `target` stands for a standard descriptor whose destination is `first`.
  FileDescriptor target = duplicate(first.write_end.get());
  EXPECT_TRUE(closes_on_exec(target.get()));
  FileDescriptor original = duplicate(target.get());

  // After redirect, target refers to second's write end and no longer closes on exec.
  redirect(second.write_end.get(), target.get());
  EXPECT_FALSE(closes_on_exec(target.get()));
  // Dropping the pipe's own write end leaves target as the only one, so redirecting target back
  // ends the pipe.
  second.write_end.reset();
  ASSERT_EQ(::write(target.get(), "captured", 8), 8);
  redirect(original.get(), target.get());
  // The pipe's last write end went with the redirection: end of file.
  EXPECT_EQ(read_all(second.read_end.get()), "captured");

  ASSERT_EQ(::write(target.get(), "restored", 8), 8);
  // Every write end of first must be closed, or read_all would block instead of seeing end of
  // file.
  target.reset();
  original.reset();
  first.write_end.reset();
  EXPECT_EQ(read_all(first.read_end.get()), "restored");
}

TEST(FileDescriptor, FailedCallsCarryTheirErrno) {
  // Unary + turns each capture-less lambda into a function pointer, so the braced list has a
  // single type.
  for (auto call : {+[] { duplicate(-1); }, +[] { redirect(-1, 1000); },
                    +[] { close_descriptor(-1); }, +[] { drain_until_end(-1); }}) {
    try {
      call();
      ADD_FAILURE() << "expected an error";
    } catch (const SystemError& error) {
      EXPECT_EQ(error.code(), EBADF);
      EXPECT_EQ(error.kind(), ErrorKind::Io);
      // The message follows the form "[Errno N] description".
      EXPECT_EQ(std::string(error.what()), "[Errno 9] Bad file descriptor");
    }
  }
}

TEST(FileDescriptor, DrainReadsToEndOfFile) {
  Pipe pipe = make_pipe();
  const std::string block(1000, 'x');
  ASSERT_EQ(::write(pipe.write_end.get(), block.data(), 1000), 1000);
  // Closing the write end first lets drain_until_end reach end of file; the zero-byte read after
  // it shows all 1000 bytes were consumed.
  pipe.write_end.reset();
  drain_until_end(pipe.read_end.get());
  char byte;
  EXPECT_EQ(::read(pipe.read_end.get(), &byte, 1), 0);
}

}  // namespace
}  // namespace orvane::core
