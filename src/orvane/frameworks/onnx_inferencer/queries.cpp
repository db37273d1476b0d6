// What an OnnxInferencer tells about its model, read from the session's
// descriptions of its inputs and outputs, and the element-type mapping.
#include <string>
#include <utility>

#include "orvane/frameworks/onnx_inferencer/members.hpp"

namespace orvane::frameworks::onnx_inferencer {

namespace {

constexpr const char* kTypeHelperModule = "onnxruntime.transformers.io_binding_helper";

// Element types for when the runtime's own type helper cannot be imported
// (it needs torch). int64 maps to longlong. The rows after the first five
// match the runtime helper's table, so a model's types are understood the
// same way whether or not that helper is importable.
py::dict fallback_type_table(const py::module_& np) {
  static const std::pair<const char*, const char*> rows[] = {
      {"tensor(int64)", "longlong"},      {"tensor(int32)", "int32"},
      {"tensor(float)", "float32"},       {"tensor(float16)", "float16"},
      {"tensor(uint8)", "uint8"},         {"tensor(bool)", "bool_"},
      {"tensor(int8)", "int8"},           {"tensor(double)", "float64"},
      {"tensor(int16)", "int16"},         {"tensor(uint16)", "uint16"},
      {"tensor(uint32)", "uint32"},       {"tensor(uint64)", "uint64"},
      {"tensor(complex64)", "complex64"}, {"tensor(complex128)", "complex128"},
  };
  py::dict table;
  for (const auto& [type_text, numpy_name] : rows) table[type_text] = np.attr(numpy_name);
  return table;
}

// `from onnxruntime.transformers.io_binding_helper import TypeHelper`.
py::object import_type_helper() {
  return binding::PythonModule(kTypeHelperModule).import("TypeHelper");
}

// A shape as metadata holds it: a dimension without size or name becomes
// "batch_size" in the batch position and "dynamic" elsewhere.
py::tuple metadata_shape(py::handle shape) {
  py::tuple reported = py::tuple(py::reinterpret_borrow<py::object>(shape));
  py::tuple named(reported.size());
  for (size_t i = 0; i < reported.size(); ++i) {
    py::object dim = reported[i];
    if (dim.is_none()) dim = py::str(i == 0 ? "batch_size" : "dynamic");
    named[i] = dim;
  }
  return named;
}

py::list metadata_of(py::handle self, const char* specifications) {
  py::object tensor_metadata = this_module.global("TensorMetadata");
  py::object type_of = self.attr("_get_ort_type_to_numpy_type");
  py::list records;
  for (py::handle tensor : self.attr(specifications)) {
    py::object name = tensor.attr("name");
    py::object datatype = type_of(tensor.attr("type"));
    py::object shape = tensor.attr("shape");
    records.append(tensor_metadata(py::arg("name") = name, py::arg("datatype") = datatype,
                                   py::arg("shape") = metadata_shape(shape)));
  }
  return records;
}

}  // namespace

py::object ort_type_to_numpy_type(py::handle orb_type) {
  try {
    return import_type_helper().attr("ort_type_to_numpy_type")(orb_type);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    py::dict table = fallback_type_table(this_module.global("np"));
    if (!table.contains(orb_type)) {
      binding::raise_instance(py::reinterpret_borrow<py::object>(PyExc_KeyError)(orb_type),
                              py::handle(), error.value());
    }
    return table[orb_type];
  }
}

py::list inputs_metadata(py::handle self) {
  return metadata_of(self, "inputs_specifications");
}

py::list outputs_metadata(py::handle self) {
  return metadata_of(self, "outputs_specifications");
}

py::object dimensions_from_graph(py::handle self) {
  try {
    py::list shapes;
    for (py::handle tensor : self.attr("inputs_specifications"))
      shapes.append(tensor.attr("shape"));
    return std::move(shapes);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_IndexError)) throw;
    log(self, "warning",
        py::str("unable to get dimensions from graph): ") + py::str(error.value()));
    return py::none();
  }
}

py::list model_input_dtype(py::handle self) {
  py::object type_of = self.attr("_get_ort_type_to_numpy_type");
  py::list dtypes;
  for (py::handle tensor : self.attr("inputs_specifications"))
    dtypes.append(type_of(tensor.attr("type")));
  return dtypes;
}

}  // namespace orvane::frameworks::onnx_inferencer
