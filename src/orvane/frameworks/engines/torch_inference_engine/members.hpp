// The members of TorchInferenceEngine, the shared core of the PyTorch and
// TorchScript back-ends, by file: loading.cpp (construction, loading, device
// placement, release), prediction.cpp, queries.cpp (input discovery, model
// size). Module-level names (torch, np, the exception classes, ...) are read
// from `this_module` at call time, as a function defined in the module would
// read its globals, so a rebinding or a patched torch member is seen on the
// next call.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/python_module.hpp"

namespace orvane::frameworks::engines::torch_inference_engine {

namespace py = pybind11;

inline constexpr const char* kModule = "orvane.frameworks.engines.torch_inference_engine";
inline binding::PythonModule this_module{kModule};

// Construction, loading, device placement and release (loading.cpp).
void init(py::object self, py::object checkpoint_file, py::object inference_hardware,
          py::object input_dims, py::object static_batch_size, py::object logging_verbosity);
void assert_loaded_successfully(py::handle self);
void load_model(py::handle self);
void set_device(py::handle self, py::object new_device);
void dispose_all_resources(py::handle self);

// Prediction: the builtin function `predict(self, x=None, **kwargs)` (prediction.cpp).
py::object predict_function();

// What the engine reads from the loaded module (queries.cpp).
py::list model_input_dtype(py::handle self);
py::object model_input_dimensions(py::handle self);
py::float_ model_size(py::handle self);

}  // namespace orvane::frameworks::engines::torch_inference_engine
