// The members of OpenVinoInferencer, by file: loading.cpp (checkpoint
// resolution, compilation, load checks), queries.cpp (input shapes and
// types), prediction.cpp (inference and benchmark). Module-level names are
// read from `this_module` at call time.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/python_module.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"

namespace orvane::frameworks::openvino_inferencer {

namespace py = pybind11;
using base_inferencer::log;
using binding::raise_builtin;

inline constexpr const char* kModule = "orvane.frameworks.openvino_inferencer";
inline constexpr const char* kCheckpointModule =
    "orvane.frameworks.engines.engine_utils.openvino_checkpoint";
inline binding::PythonModule this_module{kModule};

// Instance attributes of the back-end's own: the pool of idle infer requests
// (see prediction.cpp), the output names read from the compiled model at
// load, in its output order (None for an output without a name), and every
// tensor name of each input, in input order (a tuple per input: a caller may
// name an input by any of them).
inline constexpr const char* kIdleRequests = "_idle_infer_requests";
inline constexpr const char* kOutputNames = "_output_names";
inline constexpr const char* kInputTensorNames = "_input_tensor_names";

// Loading (loading.cpp).
void load_model(py::object self);
py::tuple deserialize_file_if_needed(py::object pointer);
py::object load_engine(py::object self, py::object xml_path);
void assert_loaded_successfully(py::object self);

// Queries (queries.cpp).
py::object dimensions_from_graph(py::object self);
py::list model_input_dtype(py::object self);

// Prediction (prediction.cpp): the builtin function `predict(self, x=None, **kwargs)`.
py::object predict_function(const char* module);
py::object benchmark(py::object self, py::object batch_size, py::object input_dimensions,
                     py::object duration_sec, py::object repetitions, py::object warmup_calls,
                     py::object include_io, py::object dtype, py::kwargs kwargs);

}  // namespace orvane::frameworks::openvino_inferencer
