// Everything KerasInferencer reports about its inputs and outputs comes from
// the loaded model's symbolic tensors (`inputs`, `outputs`), read afresh on
// every query: the tensor lists, output names, batch size and metadata here,
// input names, dimensions and element types through tensorflow_support.
#include <algorithm>
#include <string>

#include "orvane/frameworks/keras_inferencer/members.hpp"

namespace orvane::frameworks::keras_inferencer {

namespace {

py::object tensors_of(py::object self, const char* side) {
  if (!py::bool_(self.attr("model"))) {
    this_module.raise("ModelValueError", py::str(self.attr("__class__").attr("__name__")) +
                                             py::str(" is missing a model"));
  }
  return self.attr("model").attr(side);
}

// One record per tensor, from the three queries of one side paired by
// position. The batch entry is the first input's static batch size for every
// record; an open dimension after it reads "dynamic", as in the TensorFlow 2
// back-end's records.
py::list metadata(py::object self, const std::string& side) {
  py::object batch = self.attr("fetch_model_batch_size")();
  if (batch.is_none()) batch = py::str("batch_size");
  py::list names = self.attr(("fetch_model_" + side + "_names").c_str())();
  py::list types = self.attr(("fetch_model_" + side + "_dtype").c_str())();
  py::list dims = self.attr(("fetch_model_" + side + "_dimensions").c_str())();
  const size_t count = std::min({names.size(), types.size(), dims.size()});
  py::object record_type = this_module.global("TensorMetadata");
  py::list records;
  using namespace py::literals;
  for (size_t i = 0; i < count; ++i) {
    py::list shape;
    shape.append(batch);
    for (py::handle dim : dims[i]) {
      shape.append(dim.is_none() ? py::str("dynamic") : py::reinterpret_borrow<py::object>(dim));
    }
    records.append(
        record_type("name"_a = names[i], "datatype"_a = types[i], "shape"_a = py::tuple(shape)));
  }
  return records;
}

}  // namespace

py::object inputs_from_graph(py::object self) {
  return tensors_of(self, "inputs");
}
py::object outputs_from_graph(py::object self) {
  return tensors_of(self, "outputs");
}

// The model's own output names, in output order: Keras' `output_names`, the
// names of the layers that produce the outputs. The output tensors' own names
// say nothing and change on every load (Keras numbers the tensors of each
// model it loads, "keras_tensor_3", ...). A Sequential model keeps no
// `output_names`; its outputs are named after their layers the same way, and
// a tensor that does not tell its layer keeps its own name.
py::list output_names(py::object self) {
  py::object tensors = self.attr("_get_outputs_from_graph")();
  py::object model = self.attr("model");
  if (py::hasattr(model, "output_names")) return py::list(model.attr("output_names"));
  py::list names;
  for (py::handle tensor : tensors) {
    py::object history = py::getattr(tensor, "_keras_history", py::none());
    names.append(history.is_none() ? tensor.attr("name") : history[py::int_(0)].attr("name"));
  }
  return names;
}

// Keras symbolic tensors name their element type as text ("float32");
// TensorFlow's dtype conversion gives the numpy scalar type for it.
py::object numpy_type_of(py::handle tensor) {
  return this_module.global("tf").attr("as_dtype")(tensor.attr("dtype")).attr("as_numpy_dtype");
}

py::object model_batch_size(py::object self) {
  py::object answer =
      self.attr("_is_batch_size_static")(self.attr("_get_input_shapes_from_graph")());
  return py::bool_(answer) ? answer : py::none();
}

py::list inputs_metadata(py::object self) {
  return metadata(self, "input");
}
py::list outputs_metadata(py::object self) {
  return metadata(self, "output");
}

}  // namespace orvane::frameworks::keras_inferencer
