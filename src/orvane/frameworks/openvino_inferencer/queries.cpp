// What an OpenVinoInferencer tells about its model: the input shapes read
// when the network was compiled, and the inputs' element types.
#include "orvane/frameworks/openvino_inferencer/members.hpp"

namespace orvane::frameworks::openvino_inferencer {

py::object dimensions_from_graph(py::object self) {
  if (!py::bool_(self.attr("model"))) return py::none();
  try {
    return self.attr("expected_input_shapes");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    log(self, "warning",
        py::str("unable to get dimensions from graph): ") + py::str(error.value()));
    return py::none();
  }
}

py::list model_input_dtype(py::object self) {
  py::list dtypes;
  for (py::handle port : self.attr("model").attr("inputs")) {
    dtypes.append(port.attr("get_element_type")().attr("to_dtype")().attr("type"));
  }
  return dtypes;
}

}  // namespace orvane::frameworks::openvino_inferencer
