// The members of KerasInferencer, by file: loading.cpp (loading, load check,
// release), queries.cpp (the model's symbolic inputs and outputs and what they
// describe), prediction.cpp. The per-tensor name, dimension and element-type
// queries are shared with the TensorFlow 2 back-end (tensorflow_support.hpp),
// except the output names, which are the model's own.
// Module-level names (`tf`, the package errors, ...) are read from
// `this_module` when a member runs; calls between members go through the
// instance, so overrides are honoured.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/python_module.hpp"

namespace orvane::frameworks::keras_inferencer {

namespace py = pybind11;

inline constexpr const char* kModule = "orvane.frameworks.keras_inferencer";
inline binding::PythonModule this_module{kModule};

// Loading (loading.cpp).
void load_model(py::object self);
void assert_loaded_successfully(py::object self);
void dispose_all_resources(py::object self);

// Queries (queries.cpp).
py::object inputs_from_graph(py::object self);
py::object outputs_from_graph(py::object self);
py::list output_names(py::object self);
py::object numpy_type_of(py::handle tensor);
py::object model_batch_size(py::object self);
py::list inputs_metadata(py::object self);
py::list outputs_metadata(py::object self);

// Prediction (prediction.cpp): the builtin `predict(self, x=None, **kwargs)`.
py::object predict_function();

}  // namespace orvane::frameworks::keras_inferencer
