// The four inference settings shared by every back-end and the validation of
// input dimensions.
#include "binding/class_builder.hpp"
#include "orvane/frameworks/base_inferencer/members.hpp"

namespace orvane::frameworks::base_inferencer {

using binding::raise_builtin;

namespace {

// A bare shape tuple stands for a one-input model.
py::object wrap_single_shape(py::object value) {
  if (!PyTuple_Check(value.ptr())) return value;
  py::list wrapped;
  wrapped.append(value);
  return wrapped;
}

[[noreturn]] void reject(const std::string& message) {
  raise_builtin(PyExc_AssertionError, message);
}

}  // namespace

py::object inference_dtype(py::object self) {
  return self.attr("_inference_dtype");
}

py::object inference_hardware(py::object self) {
  return self.attr("_inference_hardware");
}

py::object get_static_batch_size(py::object self) {
  return self.attr("_static_batch_size");
}

void set_static_batch_size(py::object self, py::object value) {
  self.attr("_static_batch_size") = value;
}

py::object get_input_dims(py::object self) {
  return self.attr("_input_dims");
}

void set_input_dims(py::object self, py::object value) {
  py::object dims = wrap_single_shape(value);
  static const std::string verify = binding::mangle("BaseInferencer", "__verify_input_dims");
  self.attr(verify.c_str())(dims);
  self.attr("_input_dims") = dims;
}

// Only the first shape and its first dimension are examined. None means "not
// specified"; any other value must be a non-empty list of shapes.
void verify_input_dims(py::object, py::object value) {
  py::object dims = wrap_single_shape(value);
  if (dims.is_none()) return;
  if (!PyList_Check(dims.ptr())) reject("input_dims must be a list");
  if (PyList_GET_SIZE(dims.ptr()) == 0) reject("input_dims is an empty list.");
  py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(dims.ptr(), 0));
  if (!PyTuple_Check(first.ptr())) {
    reject("input_dims first element is not a tuple, got: " + py::str(dims).cast<std::string>());
  }
  if (PyTuple_GET_SIZE(first.ptr()) == 0) reject("input_dims is an list of an empty tuple.");
  if (!PyLong_Check(PyTuple_GET_ITEM(first.ptr(), 0))) {
    reject("input_dims must be a list of tuples of ints, representing the inputs shapes, got: " +
           py::str(dims).cast<std::string>());
  }
}

py::object is_batch_size_static(py::object dimensions) {
  // Exactly a list: subtypes, tuples and framework shape objects do not count.
  if (dimensions.is_none() || !PyList_CheckExact(dimensions.ptr())) return py::bool_(false);
  py::object first = dimensions[py::int_(0)];
  py::object shape = py::hasattr(first, "__iter__") ? first : dimensions;
  py::object candidate = shape[py::int_(0)];
  if (PyLong_Check(candidate.ptr()) && candidate > py::int_(0)) return candidate;
  return py::bool_(false);
}

}  // namespace orvane::frameworks::base_inferencer
