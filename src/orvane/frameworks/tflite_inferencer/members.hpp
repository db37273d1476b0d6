// The members of TFLiteInferencer, by file: loading.cpp (interpreter
// creation, load checks, release), queries.cpp (input shapes, types and batch
// size from the details cached at load), prediction.cpp (one inference).
// Module-level names are read at call time, so reassigning `tf_lite` or
// `NUM_OF_CPUS` in the module takes effect.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/python_module.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"

namespace orvane::frameworks::tflite_inferencer {

namespace py = pybind11;

using binding::raise_builtin;

inline constexpr const char* kModule = "orvane.frameworks.tflite_inferencer";

inline binding::PythonModule this_module{kModule};

// Loading (loading.cpp).
// Not through load_mapping_errors: the interpreter's load errors reach the caller unchanged.
void load_model(py::object self);
void assert_loaded_successfully(py::object self);
void dispose_all_resources(py::object self);

// Queries (queries.cpp).
py::object model_batch_size(py::object self);
py::list model_input_dimensions(py::object self);
py::list model_input_dtype(py::object self);

// Prediction (prediction.cpp): the builtin `predict(self, x=None, **kwargs)`,
// and the lock it holds for a whole call, kept on the instance as
// `_interpreter_lock`.
py::object predict_function();
py::object new_interpreter_lock();

}  // namespace orvane::frameworks::tflite_inferencer
