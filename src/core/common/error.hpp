// Errors raised by the native core. The core knows nothing of Python: the
// binding edge (binding/error_translation.cpp) turns each error into a Python
// exception, by kind, or into the named class of orvane.common.exceptions.
#pragma once

#include <stdexcept>
#include <string>

namespace orvane::core {

enum class ErrorKind {
  InvalidArgument,  // ValueError
  TypeMismatch,     // TypeError
  NotFound,         // FileNotFoundError
  Io,               // OSError
  Runtime,          // RuntimeError
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  // An error that surfaces as the package exception `class_name` of the
  // exception tree (for example "CorruptedSavedModelZipError").
  static Error package(std::string class_name, const std::string& message) {
    Error error(ErrorKind::Runtime, message);
    error.package_class_ = std::move(class_name);
    return error;
  }

  ErrorKind kind() const { return kind_; }
  const std::string& package_class() const { return package_class_; }

 private:
  ErrorKind kind_;
  std::string package_class_;
};

}  // namespace orvane::core
