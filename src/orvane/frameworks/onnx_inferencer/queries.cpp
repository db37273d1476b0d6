// What an OnnxInferencer tells about its model, read from the session's
// descriptions of its inputs and outputs, and the element-type mapping.
#include <string>
#include <utility>

#include "binding/paths.hpp"
#include "orvane/frameworks/onnx_inferencer/members.hpp"

namespace orvane::frameworks::onnx_inferencer {

namespace {

constexpr const char* kTypeHelperModule = "onnxruntime.transformers.io_binding_helper";

// Element types for when the runtime's own type helper cannot be imported
// (it needs torch) or does not know a type. int64 maps to longlong. Rows
// after the first five match the helper's table, so a model's types are
// understood the same way whether or not that helper is importable; the
// helper lacks strings, which the runtime feeds and returns as object arrays.
py::dict fallback_type_table(const py::module_& np) {
  static const std::pair<const char*, const char*> rows[] = {
      {"tensor(int64)", "longlong"},      {"tensor(int32)", "int32"},
      {"tensor(float)", "float32"},       {"tensor(float16)", "float16"},
      {"tensor(uint8)", "uint8"},         {"tensor(bool)", "bool_"},
      {"tensor(int8)", "int8"},           {"tensor(double)", "float64"},
      {"tensor(int16)", "int16"},         {"tensor(uint16)", "uint16"},
      {"tensor(uint32)", "uint32"},       {"tensor(uint64)", "uint64"},
      {"tensor(complex64)", "complex64"}, {"tensor(complex128)", "complex128"},
      {"tensor(string)", "object_"},
  };
  py::dict table;
  for (const auto& [type_text, numpy_name] : rows) table[type_text] = np.attr(numpy_name);
  return table;
}

// Element types numpy has no type of its own for, by the name ml_dtypes (the
// usual provider of these types) gives them. Without ml_dtypes they count as
// objects: the runtime takes no numpy array of them either way.
constexpr std::pair<const char*, const char*> kExtensionTypes[] = {
    {"tensor(bfloat16)", "bfloat16"},
    {"tensor(float8e4m3fn)", "float8_e4m3fn"},
    {"tensor(float8e4m3fnuz)", "float8_e4m3fnuz"},
    {"tensor(float8e5m2)", "float8_e5m2"},
    {"tensor(float8e5m2fnuz)", "float8_e5m2fnuz"},
    {"tensor(float8e8m0)", "float8_e8m0fnu"},
    {"tensor(float4e2m1)", "float4_e2m1fn"},
    {"tensor(int4)", "int4"},
    {"tensor(uint4)", "uint4"},
    {"tensor(int2)", "int2"},
    {"tensor(uint2)", "uint2"},
};

// The type of a text the fallback table lacks: element types numpy lacks,
// and the runtime's non-tensor values (sequences, maps, optionals, sparse
// tensors), which come back as Python objects. None for anything else.
py::object type_beyond_table(const py::module_& np, const std::string& text) {
  for (const auto& [type_text, name] : kExtensionTypes) {
    if (text != type_text) continue;
    try {
      return py::module_::import("ml_dtypes").attr(name);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_ImportError) && !error.matches(PyExc_AttributeError)) throw;
      return np.attr("object_");
    }
  }
  for (const char* kind : {"seq(", "map(", "optional(", "sparse_tensor("}) {
    if (text.rfind(kind, 0) == 0) return np.attr("object_");
  }
  return py::none();
}

// The fallback answer for `orb_type`, or none when it is unknown.
py::object fallback_type(py::handle orb_type) {
  py::module_ np = this_module.global("np");
  py::dict table = fallback_type_table(np);
  if (table.contains(orb_type)) return table[orb_type];
  if (!py::isinstance<py::str>(orb_type)) return py::none();
  return type_beyond_table(np, binding::message_text(orb_type));
}

// `from onnxruntime.transformers.io_binding_helper import TypeHelper`, when
// the program has imported that module already. Importing it imports torch
// (seconds and hundreds of MiB on a first ONNX load, for a table this module
// holds itself), so a module that is not loaded counts as missing.
py::object import_type_helper() {
  if (!py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict()).contains(kTypeHelperModule)) {
    binding::raise_builtin(PyExc_ImportError, std::string("No module named '") + kTypeHelperModule +
                                                  "' among the loaded ones");
  }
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
    // Without the helper, or for a type it does not know, the own table
    // answers; what neither knows fails with the helper's error (or a key
    // error naming the text when the helper is missing).
    const bool missing_helper = error.matches(PyExc_ImportError);
    if (!missing_helper && !error.matches(PyExc_ValueError)) throw;
    py::object type = fallback_type(orb_type);
    if (!type.is_none()) return type;
    if (!missing_helper) throw;
    binding::raise_instance(py::reinterpret_borrow<py::object>(PyExc_KeyError)(orb_type),
                            py::handle(), error.value());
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
