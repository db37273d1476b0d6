// The members of OnnxInferencer, by file: loading.cpp (session creation and
// release), queries.cpp (metadata and inputs), prediction.cpp, profiling.cpp.
// Module-level names are read from `this_module` at call time, as a function
// defined in the module would read its globals.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/python_module.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"

namespace orvane::frameworks::onnx_inferencer {

namespace py = pybind11;
using base_inferencer::log;
using binding::raise_builtin;

inline constexpr const char* kModule = "orvane.frameworks.onnx_inferencer";
inline binding::PythonModule this_module{kModule};

// Session creation and lifecycle (loading.cpp).
void load_model(py::handle self);
void assert_loaded_successfully(py::handle self);
void warn_if_runtime_compiled_for_wrong_hardware(py::handle self, py::handle inference_hardware);
void dispose_all_resources(py::handle self);

// Metadata and input queries (queries.cpp).
py::object ort_type_to_numpy_type(py::handle orb_type);
py::list inputs_metadata(py::handle self);
py::list outputs_metadata(py::handle self);
py::object dimensions_from_graph(py::handle self);
py::list model_input_dtype(py::handle self);

// Prediction: the builtin function `predict(self, x=None, **kwargs)`.
py::object predict_function(const char* module);

// Layer profile (profiling.cpp).
py::object layers_profile_dataframe(py::handle self);
py::object bottlenecks(py::handle self, py::handle num_layers);

}  // namespace orvane::frameworks::onnx_inferencer
