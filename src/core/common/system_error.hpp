// An operating-system failure of the native core: the errno value and the path
// it concerns travel with it, so the binding edge raises the matching OSError
// subclass (FileNotFoundError, IsADirectoryError, ...) with the same fields the
// platform's own file calls would give.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "core/common/error.hpp"

namespace orvane::core {

class SystemError : public Error {
 public:
  SystemError(int code, std::string path)
      : Error(ErrorKind::Io, describe(code, path)), code_(code), path_(std::move(path)) {}

  int code() const { return code_; }
  const std::string& path() const { return path_; }

 private:
  static std::string describe(int code, const std::string& path) {
    std::string text = "[Errno " + std::to_string(code) + "] " + std::strerror(code);
    if (!path.empty()) text += ": '" + path + "'";
    return text;
  }

  int code_;
  std::string path_;
};

// Throws the SystemError of the current errno for `path`.
[[noreturn]] inline void throw_errno(const std::string& path) {
  throw SystemError(errno, path);
}

}  // namespace orvane::core
