// The members of TorchInferenceEngine, the shared core of the PyTorch and
// TorchScript back-ends. Each reads the engine module's names (torch, np, the
// exception classes, ...) from its namespace at call time, as a function
// defined in that module would, so a rebinding or a patched torch member is
// seen on the next call.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::frameworks::torch_engine {

namespace py = pybind11;

inline constexpr const char* kModuleName = "orvane.frameworks.engines.torch_inference_engine";

// The engine module's namespace, kept from the module's execution on.
void remember_globals(py::dict globals);
py::object global(const char* name);

// Construction, loading, device placement and release (loading.cpp).
void init(py::object self, py::object checkpoint_file, py::object inference_hardware,
          py::object input_dims, py::object static_batch_size, py::object logging_verbosity);
void assert_loaded_successfully(py::object self);
void load_model(py::object self);
void set_device(py::object self, py::object new_device);
void dispose_all_resources(py::object self);

// Prediction: the builtin function `predict(self, x=None, **kwargs)` (prediction.cpp).
py::object predict_function();

// What the engine reads from the loaded module (queries.cpp).
py::list model_input_dtype(py::object self);
py::object model_input_dimensions(py::object self);
py::float_ model_size(py::object self);

}  // namespace orvane::frameworks::torch_engine
