// Raising Python exceptions from C++ with the chaining a `raise` statement
// would give: the error being handled as context, an explicit cause.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "binding/raising.hpp"

namespace orvane::frameworks::onnx {

namespace py = pybind11;

using binding::raise_builtin;
using binding::raise_instance;

// The text form of an exception instance, as str() gives it.
inline std::string text_of(py::handle error) {
  return py::str(error).cast<std::string>();
}

}  // namespace orvane::frameworks::onnx
