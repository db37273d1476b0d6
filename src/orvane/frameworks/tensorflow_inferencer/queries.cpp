// Everything TF2Inferencer reports about its inputs and outputs comes from
// one signature, the one saved under "serving_default", looked up afresh on
// every query: the tensor lists, batch size and metadata here, names,
// dimensions and element types through tensorflow_support.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/python_calls.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/tensorflow_inferencer/members.hpp"

namespace orvane::frameworks::tensorflow_inferencer {

namespace {

using binding::raise_builtin;

constexpr const char* kNoServingSignature =
    "Failed to get the input signature of the saved model - please specify a \"serving_default\" "
    "key during export. "
    "https://www.tensorflow.org/guide/saved_model#specifying_signatures_during_export";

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

// The values of `mapping` in the order its keys take in `names`, when every
// key is there; none otherwise.
py::object values_in_order(py::handle mapping, py::handle names) {
  py::list values;
  for (py::handle name : names) {
    if (mapping.contains(name)) values.append(mapping[name]);
  }
  if (py::len(values) != py::len(mapping)) return py::none();
  return std::move(values);
}

// A SavedModel keeps its signature's named inputs and outputs in a map whose
// order changes from one load to the next. The inputs are put in the order in
// which the loaded object takes them positionally (its parameter names, else
// the names of its input specs), which is how predict passes `x` on; when
// neither names them all, they take the signature's own order.
py::list inputs_in_call_order(py::handle model, py::handle named) {
  try {
    py::object call = model.attr("__call__");
    py::object parameters = binding::import_attr("inspect", "signature")(call).attr("parameters");
    py::object ordered = values_in_order(named, parameters);
    if (!ordered.is_none()) return ordered;
    py::object specs = py::getattr(call, "input_signature", py::none());
    if (!specs.is_none()) {
      py::list spec_names;
      for (py::handle spec : specs) spec_names.append(py::getattr(spec, "name", py::none()));
      ordered = values_in_order(named, spec_names);
      if (!ordered.is_none()) return ordered;
    }
  } catch (py::error_already_set& error) {
    // An object that tells nothing of its parameters (a root that cannot be
    // called, for one) is fed through its signature, in the signature's order.
    if (!error.matches(PyExc_Exception)) throw;
  }
  return values_in_order(named, keys_by_name(named));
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

void raise_no_serving_signature() {
  this_module.raise("ModelFrameworkRuntimeError", py::str(kNoServingSignature));
}

py::object serving_default_signature(py::object self) {
  py::object signatures = self.attr("model").attr("signatures");
  if (!py::bool_(signatures)) raise_no_serving_signature();
  return signatures.attr("get")("serving_default");
}

// Only the named inputs describe the model; the positional part is not read.
py::list inputs_from_graph(py::object self) {
  py::object named = named_part(signature_or_raise(self).attr("structured_input_signature"));
  return inputs_in_call_order(self.attr("model"), named);
}

py::list outputs_from_graph(py::object self) {
  py::object named = signature_or_raise(self).attr("structured_outputs");
  if (!PyDict_Check(named.ptr())) return values_of(named);
  return values_in_order(named, output_keys_in_order(named));
}

// TensorFlow lists a signature's keyword inputs sorted by name: the order of
// the signature function's parameters.
py::list keys_by_name(py::handle named) {
  PyObject* keys = PySequence_List(named.ptr());
  if (!keys) throw py::error_already_set();
  py::list sorted = py::reinterpret_steal<py::list>(keys);
  if (PyList_Sort(keys) != 0) throw py::error_already_set();
  return sorted;
}

// Outputs of a function that returns a list or tuple are keyed "output_<i>"
// by position and keep that order, as predict returns them; named outputs
// are sorted by name.
py::list output_keys_in_order(py::handle named) {
  std::vector<std::pair<long, py::object>> indexed;
  for (py::handle key : named) {
    const std::string text = py::str(key);
    const std::string prefix = "output_";
    if (text.rfind(prefix, 0) != 0 || text.size() == prefix.size() ||
        text.size() - prefix.size() > 9 ||
        text.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
      return keys_by_name(named);
    }
    indexed.emplace_back(std::stol(text.substr(prefix.size())),
                         py::reinterpret_borrow<py::object>(key));
  }
  std::stable_sort(indexed.begin(), indexed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  py::list keys;
  for (auto& entry : indexed) keys.append(entry.second);
  return keys;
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
