// The manager module orvane.inference.orvane_manager: the public entry
// `Orvane.load` and the `LoadedModel` it returns. Both classes read the
// module's names (logger, flags, exceptions, factory) at call time.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/class_builder.hpp"
#include "binding/python_module.hpp"

namespace orvane::inference::orvane_manager {

namespace py = pybind11;

constexpr const char* kManagerModule = "orvane.inference.orvane_manager";

// The manager module; its names are read at call time.
inline binding::PythonModule this_module{kManagerModule};

// `warmup_calls_default` is the default of LoadedModel.benchmark's
// warmup_calls, fixed when the class is made.
py::object build_loaded_model(py::object warmup_calls_default);
py::object build_orvane();

}  // namespace orvane::inference::orvane_manager
