// The members of TF2Inferencer, one function per member. Module-level names
// (`tf`, `os`, the package errors, ...) are read from the module when a member
// runs, so rebinding them (as tests do with `tf`) takes effect at once; calls
// between members go through the instance, so overrides are honoured.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::frameworks::tensorflow {

namespace py = pybind11;

inline constexpr const char* kModule = "orvane.frameworks.tensorflow_inferencer";

// A module-level name of the back-end's module, read now.
py::object global(const char* name);

// Loading (loading.cpp).
void allow_tf_memory_growth(py::object logger);
void load_model(py::object self);
void assert_loaded_successfully(py::object self);

// The serving signature and what it describes (signature_queries.cpp).
py::object serving_default_signature(py::object self);
py::list inputs_from_graph(py::object self);
py::list outputs_from_graph(py::object self);
py::list input_shapes_from_graph(py::object self);
py::list output_shapes_from_graph(py::object self);
py::list input_names(py::object self);
py::list input_dimensions(py::object self);
py::list input_dtype(py::object self);
py::list output_names(py::object self);
py::list output_dimensions(py::object self);
py::list output_dtype(py::object self);
py::object batch_size_of(py::object self, py::object tensor);
py::object model_batch_size(py::object self);
py::object tensor_to_metadata(py::object self, py::object tensor);
py::list inputs_metadata(py::object self);
py::list outputs_metadata(py::object self);

// Prediction (prediction.cpp).
py::object map_tensors(py::object self, py::object f, py::object tensors);
py::object predict(py::object self, py::object x, py::kwargs kwargs);

}  // namespace orvane::frameworks::tensorflow
