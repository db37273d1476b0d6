// The members of CoreMLInferencer, by file: loading.cpp (the model object,
// load checks, release), queries.cpp (input element types from the model
// description), prediction.cpp (one prediction). Module-level names are
// read at call time, so reassigning `ct` or `orvane_logger` in the module
// takes effect.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/python_module.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"

namespace orvane::frameworks::coreml_inferencer {

namespace py = pybind11;

using binding::raise_builtin;

inline constexpr const char* kModule = "orvane.frameworks.coreml_inferencer";

inline binding::PythonModule this_module{kModule};

// Loading (loading.cpp).
// Not through load_mapping_errors: coremltools' load errors reach the caller unchanged.
void load_model(py::object self);
void assert_loaded_successfully(py::object self);
void dispose_all_resources(py::object self);

// Queries (queries.cpp).
py::object model_input_dtype(py::object self);

// Prediction (prediction.cpp): the builtin function `predict(self, x)`.
py::object predict_function(const char* module);

}  // namespace orvane::frameworks::coreml_inferencer
