// The members of TF2Inferencer, by file: loading.cpp (GPU memory growth,
// SavedModel loading, load check, release), queries.cpp (the serving
// signature and what it describes), prediction.cpp (prediction and the nested
// output mapping); tensorflow_support.hpp holds what the Keras back-end shares.
// Module-level names (`tf`, `os`, the package errors, ...) are read from
// `this_module` when a member runs, so rebinding them takes effect at once;
// calls between members go through the instance, so overrides are honoured.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/python_module.hpp"

namespace orvane::frameworks::tensorflow_inferencer {

namespace py = pybind11;

inline constexpr const char* kModule = "orvane.frameworks.tensorflow_inferencer";
inline binding::PythonModule this_module{kModule};

// Loading (loading.cpp). `construct` is the body of __init__ after `model`
// is reset: the base constructor, which loads the model.
void allow_tf_memory_growth(py::object logger);
void construct(py::handle self, py::object checkpoint_file, py::object inference_hardware,
               py::object input_dims, py::object static_batch_size, py::object logging_verbosity);
void load_model(py::object self);
void assert_loaded_successfully(py::object self);
void dispose_all_resources(py::object self);

// The serving signature and what it describes (queries.cpp).
py::object serving_default_signature(py::object self);
[[noreturn]] void raise_no_serving_signature();
py::list inputs_from_graph(py::object self);
py::list outputs_from_graph(py::object self);
// The keys of a signature's named inputs (keys_by_name) and outputs
// (output_keys_in_order) in the order the back-end lists them, the same in
// every process: the signature map's own order is not.
py::list keys_by_name(py::handle named);
py::list output_keys_in_order(py::handle named);
py::object numpy_type_of(py::handle tensor);
py::object batch_size_of(py::object self, py::object tensor);
py::object model_batch_size(py::object self);
py::object tensor_to_metadata(py::object self, py::object tensor);
py::list inputs_metadata(py::object self);
py::list outputs_metadata(py::object self);

// Prediction (prediction.cpp): _map_tensors, and the builtin
// `predict(self, x=None, **kwargs)`, which maps results natively while the
// instance uses the class's own _map_tensors (handed over by
// keep_own_map_tensors once the class is built).
py::object map_tensors(py::object self, py::object f, py::object tensors);
py::object predict_function();
void keep_own_map_tensors(py::handle cls);

}  // namespace orvane::frameworks::tensorflow_inferencer
