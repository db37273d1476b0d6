// Everything TF2Inferencer reports about its inputs and outputs comes from
// one signature, the one saved under "serving_default", looked up afresh on
// every query: names, dimensions, element types, batch size and metadata.
#include "binding/raising.hpp"
#include "orvane/frameworks/tensorflow_inferencer/members.hpp"

namespace orvane::frameworks::tensorflow {

namespace {

// Shown when the model has no signatures at all, and also when it has some but none under
// "serving_default".
constexpr const char* kNoServingSignature =
    "Failed to get the input signature of the saved model - please specify a \"serving_default\" "
    "key during export. "
    "https://www.tensorflow.org/guide/saved_model#specifying_signatures_during_export";

// Never returns: it raises the module's ModelFrameworkRuntimeError built from kNoServingSignature.
[[noreturn]] void raise_no_serving_signature() {
  binding::raise_instance(global("ModelFrameworkRuntimeError")(kNoServingSignature), py::handle(),
                          py::handle());
}

// Goes through the instance's name-mangled method, so an override of it is used. A None result
// means "serving_default" is absent, and that raises instead of returning.
py::object signature_or_raise(py::object self) {
  py::object signature = self.attr("_TF2Inferencer__get_serving_default_signature")();
  if (signature.is_none()) raise_no_serving_signature();
  return signature;
}

// Keeps the mapping's own iteration order, which becomes the order of every per-tensor list below.
py::list values_of(py::handle mapping) {
  py::list values;
  for (py::handle value : mapping.attr("values")()) values.append(value);
  return values;
}

// shape[1:] of a framework shape, iterated into a tuple.
py::object after_batch(py::handle shape) {
  // The batch axis is taken to be the first one, so (None, 224, 224, 3) gives (224, 224, 3).
  return shape[py::slice(1, std::nullopt, std::nullopt)];
}

// A TensorFlow DType's numpy counterpart, so tf.float32 gives numpy.float32.
py::object numpy_type(py::handle tensor) {
  return tensor.attr("dtype").attr("as_numpy_dtype");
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
// Takes shapes, not tensors. Open dimensions stay None, so (None, None, 3) gives (None, 3).
py::list dimensions(py::handle shape_list) {
  return each(shape_list, [](py::handle shape) { return py::tuple(after_batch(shape)); });
}
py::list dtypes(py::handle tensors) {
  return each(tensors, [](py::handle tensor) { return numpy_type(tensor); });
}
py::list metadata(py::object self, py::handle tensors) {
  // Read once before the loop, so every tensor goes through the same bound method, including a
  // subclass override.
  py::object convert = self.attr("_tensor_to_metadata");
  return each(tensors, [&](py::handle tensor) { return convert(tensor); });
}

}  // namespace

py::object serving_default_signature(py::object self) {
  py::object signatures = self.attr("model").attr("signatures");
  // An empty signatures mapping fails here. A non-empty one without "serving_default" makes get
  // return None, which signature_or_raise turns into the same error.
  if (!py::bool_(signatures)) raise_no_serving_signature();
  return signatures.attr("get")("serving_default");
}

// Acts as `_, named = signature.structured_input_signature`, raising the same TypeError or
// ValueError text Python would.
py::list inputs_from_graph(py::object self) {
  py::object signature = signature_or_raise(self);
  // Exactly (positional, named); only the named inputs describe the model.
  py::object parts = signature.attr("structured_input_signature");
  PyObject* iterator = PyObject_GetIter(parts.ptr());
  // The iteration error is cleared and replaced by Python's own unpacking message for a
  // non-iterable value.
  if (!iterator) {
    PyErr_Clear();
    binding::raise_builtin(
        PyExc_TypeError,
        "cannot unpack non-iterable " + std::string(Py_TYPE(parts.ptr())->tp_name) + " object");
  }
  py::object items = py::reinterpret_steal<py::object>(iterator);
  py::object drawn[2];
  // Stopping after i items reports "got i", so a one-element value gives "expected 2, got 1". An
  // error raised by the iterator itself propagates unchanged.
  for (int i = 0; i < 2; ++i) {
    PyObject* item = PyIter_Next(items.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      binding::raise_builtin(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                                   std::to_string(i) + ")");
    }
    drawn[i] = py::reinterpret_steal<py::object>(item);
  }
  // A third item is released before raising so it does not leak. A null here may instead mean the
  // iterator failed, which the pending-error check rethrows.
  PyObject* extra = PyIter_Next(items.ptr());
  if (extra) {
    Py_DECREF(extra);
    binding::raise_builtin(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  // Positional inputs are dropped; the named mapping's values are the input specs, in its order.
  return values_of(drawn[1]);
}

py::list outputs_from_graph(py::object self) {
  return values_of(signature_or_raise(self).attr("structured_outputs"));
}

py::list input_shapes_from_graph(py::object self) {
  // Every query calls back by method name, so an override of _get_inputs_from_graph or
  // _get_outputs_from_graph feeds all of them.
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
  // Goes one level further than the other queries, through the shape getter and then the inputs
  // getter.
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

// The base's static-batch test takes plain lists only, so a framework shape
// never yields a batch size here: every TensorFlow 2 model has a dynamic batch
// unless the caller sets one.
py::object batch_size_of(py::object self, py::object tensor) {
  py::object answer = self.attr("_is_batch_size_static")(tensor.attr("shape"));
  // Any falsy answer (False, None, 0) becomes None; a truthy answer is returned as it is.
  return py::bool_(answer) ? answer : py::none();
}

py::object model_batch_size(py::object self) {
  py::object inputs = self.attr("_get_inputs_from_graph")();
  // A model with no inputs raises IndexError here.
  return self.attr("get_batch_size")(inputs[py::int_(0)]);
}

py::object tensor_to_metadata(py::object self, py::object tensor) {
  py::object batch_size = self.attr("get_batch_size")(tensor);
  // For shape (None, None, 3) with no static batch, the metadata shape is ("batch_size",
  // "dynamic", 3).
  if (batch_size.is_none()) batch_size = py::str("batch_size");
  py::list shape;
  shape.append(batch_size);
  for (py::handle dim : after_batch(tensor.attr("shape"))) {
    if (dim.is_none()) {
      shape.append(py::str("dynamic"));
    } else {
      shape.append(dim);
    }
  }
  py::object name = tensor.attr("name");
  py::object datatype = numpy_type(tensor);
  return global("TensorMetadata")(py::arg("name") = name, py::arg("datatype") = datatype,
                                  py::arg("shape") = py::tuple(shape));
}

py::list inputs_metadata(py::object self) {
  return metadata(self, self.attr("_get_inputs_from_graph")());
}
py::list outputs_metadata(py::object self) {
  return metadata(self, self.attr("_get_outputs_from_graph")());
}

}  // namespace orvane::frameworks::tensorflow
