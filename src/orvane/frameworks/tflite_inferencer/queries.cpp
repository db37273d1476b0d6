// What TFLiteInferencer tells the base about its inputs, read from the
// details cached at load: the batch size, the shapes without the batch axis
// and the element types. Dimensions come back as plain integers.
#include "orvane/frameworks/tflite_inferencer/members.hpp"

namespace orvane::frameworks::tflite_inferencer {

py::object model_batch_size(py::object self) {
  py::object first = self.attr("_input_details")[py::int_(0)];
  return py::int_(first["shape"][py::int_(0)]);
}

py::list model_input_dimensions(py::object self) {
  py::list dimensions;
  for (py::handle detail : self.attr("_input_details")) {
    py::list shape;
    for (py::handle dimension : detail["shape"][py::slice(1, std::nullopt, std::nullopt)]) {
      shape.append(py::int_(py::reinterpret_borrow<py::object>(dimension)));
    }
    dimensions.append(py::tuple(shape));
  }
  return dimensions;
}

py::list model_input_dtype(py::object self) {
  py::list dtypes;
  for (py::handle detail : self.attr("_input_details")) dtypes.append(detail["dtype"]);
  return dtypes;
}

}  // namespace orvane::frameworks::tflite_inferencer
