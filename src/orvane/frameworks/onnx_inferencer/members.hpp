// The members of OnnxInferencer. Each takes the module's namespace
// (`globals`), from which it reads module-level names at call time, as a
// function defined in the module would, and the instance (`self`).
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::frameworks::onnx {

namespace py = pybind11;

// Session creation and lifecycle.
void load_model(const py::dict& globals, py::handle self);
void assert_loaded_successfully(py::handle self);
void warn_if_runtime_compiled_for_wrong_hardware(const py::dict& globals, py::handle self,
                                                 py::handle inference_hardware);
void dispose_all_resources(py::handle self);

// Metadata and input queries.
py::object ort_type_to_numpy_type(const py::dict& globals, py::handle orb_type);
py::list inputs_metadata(const py::dict& globals, py::handle self);
py::list outputs_metadata(const py::dict& globals, py::handle self);
py::object dimensions_from_graph(py::handle self);
py::object model_input_dimensions(py::handle self);
py::list model_input_dtype(py::handle self);
py::object model_batch_size(py::handle self);

// Prediction: the builtin function `predict(self, x=None, **kwargs)`.
py::object predict_function(const char* module);

// Layer profile.
py::object layers_profile_dataframe(const py::dict& globals, py::handle self);
py::object bottlenecks(py::handle self, py::handle num_layers);

// Logging through the instance's logger (`_logger`), at the named level.
inline void log(py::handle self, const char* level, const py::handle& message) {
  self.attr("_logger").attr(level)(message);
}

}  // namespace orvane::frameworks::onnx
