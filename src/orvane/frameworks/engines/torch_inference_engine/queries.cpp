// What the engine reads from the loaded module: input element types and
// dimensions from its parameters (the first parameter standing for the first
// input, and so on), and its size from its parameters and buffers.
#include <cstdint>
#include <string>

#include "binding/raising.hpp"
#include "orvane/frameworks/engines/torch_inference_engine/members.hpp"

namespace orvane::frameworks::engines::torch_inference_engine {

namespace {

constexpr double kBytesPerMebibyte = 1048576.0;

// Bytes held by the tensors that `tensors` yields.
std::uint64_t tensor_bytes(const py::object& tensors) {
  std::uint64_t bytes = 0;
  for (py::handle tensor : tensors) {
    bytes += tensor.attr("nelement")().cast<std::uint64_t>() *
             tensor.attr("element_size")().cast<std::uint64_t>();
  }
  return bytes;
}

}  // namespace

py::list model_input_dtype(py::handle self) {
  py::object table = this_module.global("torch_to_numpy_dtype_dict");
  py::list dtypes;
  // Every parameter is translated, also those past the inputs, so a type the
  // table does not know is reported wherever it sits.
  for (py::handle parameter : self.attr("model").attr("parameters")()) {
    dtypes.append(table[parameter.attr("dtype")]);
  }
  return dtypes[py::slice(py::none(), self.attr("_num_inputs"), py::none())];
}

py::object model_input_dimensions(py::handle self) {
  if (py::bool_(self.attr("input_dims"))) return self.attr("input_dims");
  py::object parameters = self.attr("model").attr("named_parameters")();
  py::iterator named = py::iter(parameters);
  const Py_ssize_t count = self.attr("_num_inputs").cast<Py_ssize_t>();
  py::list dimensions;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyIter_Next(named.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      // Fewer parameters than inputs: nothing to read the shape from.
      binding::raise_builtin(PyExc_StopIteration);
    }
    py::tuple parts(py::reinterpret_steal<py::object>(item));
    if (parts.size() != 2) {
      const std::string message = parts.size() > 2
                                      ? "too many values to unpack (expected 2)"
                                      : "not enough values to unpack (expected 2, got " +
                                            std::to_string(parts.size()) + ")";
      binding::raise_builtin(PyExc_ValueError, message);
    }
    // torch.Size is a tuple subclass; the dimensions are handed out as a plain tuple.
    PyObject* shape = PySequence_Tuple(py::object(parts[1].attr("shape")).ptr());
    if (!shape) throw py::error_already_set();
    dimensions.append(py::reinterpret_steal<py::object>(shape));
  }
  return dimensions;
}

py::float_ model_size(py::handle self) {
  py::object model = self.attr("model");
  const std::uint64_t bytes =
      tensor_bytes(model.attr("parameters")()) + tensor_bytes(model.attr("buffers")());
  return py::float_(static_cast<double>(bytes) / kBytesPerMebibyte);
}

}  // namespace orvane::frameworks::engines::torch_inference_engine
