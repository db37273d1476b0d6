// The members of KerasInferencer. Module-level names (`tf`, the package
// errors, ...) are read from the module when a member runs; calls between
// members go through the instance, so overrides are honoured.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::frameworks::keras {

namespace py = pybind11;

inline constexpr const char* kModule = "orvane.frameworks.keras_inferencer";

// A module-level name of the back-end's module, read now.
py::object global(const char* name);

// The model's symbolic inputs and outputs and what they describe
// (model_queries.cpp).
py::object inputs_from_graph(py::object self);
py::object outputs_from_graph(py::object self);
py::list input_shapes_from_graph(py::object self);
py::list output_shapes_from_graph(py::object self);
py::list input_names(py::object self);
py::list input_dimensions(py::object self);
py::list input_dtype(py::object self);
py::list output_names(py::object self);
py::list output_dimensions(py::object self);
py::list output_dtype(py::object self);
py::object model_batch_size(py::object self);
py::list inputs_metadata(py::object self);
py::list outputs_metadata(py::object self);

}  // namespace orvane::frameworks::keras
