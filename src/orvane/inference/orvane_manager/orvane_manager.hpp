// The manager module orvane.inference.orvane_manager: the public entry
// `Orvane.load` and the `LoadedModel` it returns. Both classes read the
// module's names (logger, flags, exceptions, factory) at call time.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/class_builder.hpp"

namespace orvane::manager {

namespace py = pybind11;

constexpr const char* kManagerModule = "orvane.inference.orvane_manager";

inline py::object manager_global(const char* name) {
  return binding::import_attr(kManagerModule, name);
}

// Raises `manager_global(cls)(message)`.
[[noreturn]] void raise_manager_error(const char* cls, py::handle message);

// `warmup_calls_default` is the default of LoadedModel.benchmark's
// warmup_calls, fixed when the class is made.
py::object build_loaded_model(py::object warmup_calls_default);
py::object build_orvane();

}  // namespace orvane::manager
