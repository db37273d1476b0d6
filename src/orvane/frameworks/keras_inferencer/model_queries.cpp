// Everything KerasInferencer reports about its inputs and outputs comes from
// the loaded model's symbolic tensors (`inputs`, `outputs`), read afresh on
// every query: names, dimensions, element types, batch size and metadata.
#include <algorithm>
#include <string>

#include "binding/raising.hpp"
#include "orvane/frameworks/keras_inferencer/members.hpp"

namespace orvane::frameworks::keras {

namespace {

py::object tensors_of(py::object self, const char* side) {
  if (!py::bool_(self.attr("model"))) {
    std::string owner = py::str(self.attr("__class__").attr("__name__"));
    binding::raise_instance(global("ModelValueError")(owner + " is missing a model"), py::handle(),
                            py::handle());
  }
  return self.attr("model").attr(side);
}

template <typename Entry>
py::list each(py::handle items, Entry entry) {
  py::list result;
  for (py::handle item : items) result.append(entry(item));
  return result;
}

py::list shapes(py::handle tensors) {
  return each(tensors, [](py::handle tensor) { return tensor.attr("shape"); });
}
py::list names(py::handle tensors) {
  return each(tensors, [](py::handle tensor) { return tensor.attr("name"); });
}
py::list dimensions(py::handle shape_list) {
  return each(shape_list, [](py::handle shape) {
    return py::tuple(shape[py::slice(1, std::nullopt, std::nullopt)]);
  });
}
// Keras symbolic tensors name their element type as text ("float32"); the
// framework's dtype conversion gives the numpy scalar type for it.
py::list dtypes(py::handle tensors) {
  py::object as_dtype = global("tf").attr("as_dtype");
  return each(tensors, [&](py::handle tensor) {
    return as_dtype(tensor.attr("dtype")).attr("as_numpy_dtype");
  });
}

// One record per tensor, from the three queries of one side paired by
// position. The batch entry is the first input's static batch size for every
// record, and an open dimension after it reads "dynamic".
py::list metadata(py::object self, const std::string& side) {
  py::object batch = self.attr("fetch_model_batch_size")();
  if (batch.is_none()) batch = py::str("batch_size");
  py::list names = self.attr(("fetch_model_" + side + "_names").c_str())();
  py::list types = self.attr(("fetch_model_" + side + "_dtype").c_str())();
  py::list dims = self.attr(("fetch_model_" + side + "_dimensions").c_str())();
  const size_t count = std::min({names.size(), types.size(), dims.size()});
  py::object record_type = global("TensorMetadata");
  py::list records;
  for (size_t i = 0; i < count; ++i) {
    py::list shape;
    shape.append(batch);
    for (py::handle dim : dims[i]) {
      shape.append(dim.is_none() ? py::str("dynamic") : py::reinterpret_borrow<py::object>(dim));
    }
    records.append(record_type(py::arg("name") = names[i], py::arg("datatype") = types[i],
                               py::arg("shape") = py::tuple(shape)));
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
py::list input_shapes_from_graph(py::object self) {
  return shapes(self.attr("_get_inputs_from_graph")());
}
py::list output_shapes_from_graph(py::object self) {
  return shapes(self.attr("_get_outputs_from_graph")());
}
py::list input_names(py::object self) {
  return names(self.attr("_get_inputs_from_graph")());
}
py::list output_names(py::object self) {
  return names(self.attr("_get_outputs_from_graph")());
}
py::list input_dimensions(py::object self) {
  return dimensions(self.attr("_get_input_shapes_from_graph")());
}
py::list output_dimensions(py::object self) {
  return dimensions(self.attr("_get_output_shapes_from_graph")());
}
py::list input_dtype(py::object self) {
  return dtypes(self.attr("_get_inputs_from_graph")());
}
py::list output_dtype(py::object self) {
  return dtypes(self.attr("_get_outputs_from_graph")());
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

}  // namespace orvane::frameworks::keras
