// What the TensorFlow 2 and Keras back-ends share: the guarded TensorFlow
// import, the constructor, and the queries that list one fact per input or output tensor
// (shape, name, dimensions after the batch axis, numpy element type), each
// built on the instance's own _get_inputs_from_graph / _get_outputs_from_graph.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/class_builder.hpp"
#include "binding/python_module.hpp"

namespace orvane::frameworks::tensorflow_inferencer {

namespace py = pybind11;

// `import tensorflow as tf` into `m`. Only a failed import becomes the
// module's PluginDependencyError (with the import error as its context); any
// other error of TensorFlow's own import propagates.
void import_tensorflow(py::module_& m, binding::PythonModule& module);

// The body of __init__ after `model` is reset, given the constructor's
// arguments.
using Construct = void (*)(py::handle self, py::object checkpoint_file,
                           py::object inference_hardware, py::object input_dims,
                           py::object static_batch_size, py::object logging_verbosity);

// __init__(self, checkpoint_file, inference_hardware=None, input_dims=None,
// static_batch_size=None, logging_verbosity=None): `model` starts as None,
// then `construct` runs (by default BaseInferencer.__init__, which loads the
// model). No other keyword is taken.
void add_constructor(binding::ClassBuilder& builder, Construct construct = nullptr);

// The numpy scalar type of one tensor's element type.
using DtypeOf = py::object (*)(py::handle tensor);

// The output names of a back-end that does not take them from the output
// tensors.
using OutputNames = py::list (*)(py::object self);

// Adds, in this order: _get_input_shapes_from_graph,
// _get_output_shapes_from_graph, fetch_model_input_names,
// fetch_model_input_dimensions, fetch_model_input_dtype,
// fetch_model_output_names, fetch_model_output_dimensions,
// fetch_model_output_dtype. Each returns a new list, one entry per tensor in
// the source's order; an open dimension stays None. fetch_model_output_names
// is `output_names` when one is given, else the output tensors' names.
void add_tensor_queries(binding::ClassBuilder& builder, DtypeOf dtype_of,
                        OutputNames output_names = nullptr);

}  // namespace orvane::frameworks::tensorflow_inferencer
