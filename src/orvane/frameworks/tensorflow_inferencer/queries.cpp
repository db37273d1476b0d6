// Everything TF2Inferencer reports about its inputs and outputs comes from
// one signature, the one saved under "serving_default", looked up afresh on
// every query: the tensor lists, batch size and metadata here, names,
// dimensions and element types through tensorflow_support.
#include <string>

#include "binding/raising.hpp"
#include "orvane/frameworks/tensorflow_inferencer/members.hpp"

namespace orvane::frameworks::tensorflow_inferencer {

namespace {

using binding::raise_builtin;

constexpr const char* kNoServingSignature =
    "Failed to get the input signature of the saved model - please specify a \"serving_default\" "
    "key during export. "
    "https://www.tensorflow.org/guide/saved_model#specifying_signatures_during_export";

[[noreturn]] void raise_no_serving_signature() {
  this_module.raise("ModelFrameworkRuntimeError", py::str(kNoServingSignature));
}

py::object signature_or_raise(py::object self) {
  py::object signature = self.attr("_TF2Inferencer__get_serving_default_signature")();
  if (signature.is_none()) raise_no_serving_signature();
  return signature;
}

py::list values_of(py::handle mapping) {
  py::list values;
  for (py::handle value : mapping.attr("values")()) values.append(value);
  return values;
}

// `positional, named = parts`, failing as that statement does.
py::object named_part(py::handle parts) {
  PyObject* iterator = PyObject_GetIter(parts.ptr());
  if (!iterator) {
    PyErr_Clear();
    raise_builtin(PyExc_TypeError, std::string("cannot unpack non-iterable ") +
                                       Py_TYPE(parts.ptr())->tp_name + " object");
  }
  py::object items = py::reinterpret_steal<py::object>(iterator);
  py::object drawn[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* item = PyIter_Next(items.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      raise_builtin(PyExc_ValueError,
                    "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
    }
    drawn[i] = py::reinterpret_steal<py::object>(item);
  }
  PyObject* extra = PyIter_Next(items.ptr());
  if (extra) {
    Py_DECREF(extra);
    raise_builtin(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return drawn[1];
}

py::list metadata(py::object self, py::handle tensors) {
  py::object convert = self.attr("_tensor_to_metadata");
  py::list records;
  for (py::handle tensor : tensors) records.append(convert(tensor));
  return records;
}

}  // namespace

py::object serving_default_signature(py::object self) {
  py::object signatures = self.attr("model").attr("signatures");
  if (!py::bool_(signatures)) raise_no_serving_signature();
  return signatures.attr("get")("serving_default");
}

// Only the named inputs describe the model; the positional part is not read.
py::list inputs_from_graph(py::object self) {
  return values_of(named_part(signature_or_raise(self).attr("structured_input_signature")));
}

py::list outputs_from_graph(py::object self) {
  return values_of(signature_or_raise(self).attr("structured_outputs"));
}

py::object numpy_type_of(py::handle tensor) {
  return tensor.attr("dtype").attr("as_numpy_dtype");
}

// The base's static-batch test takes plain lists only, so a framework shape
// never yields a batch size here: every TensorFlow 2 model has a dynamic batch
// unless the caller sets one.
py::object batch_size_of(py::object self, py::object tensor) {
  py::object answer = self.attr("_is_batch_size_static")(tensor.attr("shape"));
  return py::bool_(answer) ? answer : py::none();
}

py::object model_batch_size(py::object self) {
  py::object inputs = self.attr("_get_inputs_from_graph")();
  return self.attr("get_batch_size")(inputs[py::int_(0)]);
}

py::object tensor_to_metadata(py::object self, py::object tensor) {
  py::object batch_size = self.attr("get_batch_size")(tensor);
  if (batch_size.is_none()) batch_size = py::str("batch_size");
  py::list shape;
  shape.append(batch_size);
  for (py::handle dim : tensor.attr("shape")[py::slice(1, std::nullopt, std::nullopt)]) {
    shape.append(dim.is_none() ? py::str("dynamic") : py::reinterpret_borrow<py::object>(dim));
  }
  using namespace py::literals;
  return this_module.global("TensorMetadata")("name"_a = tensor.attr("name"),
                                              "datatype"_a = numpy_type_of(tensor),
                                              "shape"_a = py::tuple(shape));
}

py::list inputs_metadata(py::object self) {
  return metadata(self, self.attr("_get_inputs_from_graph")());
}
py::list outputs_metadata(py::object self) {
  return metadata(self, self.attr("_get_outputs_from_graph")());
}

}  // namespace orvane::frameworks::tensorflow_inferencer
