// Raising Python exceptions from C++ with the chaining a `raise` statement
// would give: the error being handled as context, an explicit cause.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::frameworks::onnx {

namespace py = pybind11;

// Raises the exception instance `error` as `raise error from cause` would
// inside an `except` block that handles `context`; either handle may be null.
// The error indicator is restored directly, so the interpreter's own
// chaining cannot replace the context given here.
[[noreturn]] inline void raise_chained(py::object error, py::handle cause, py::handle context) {
  if (context)
    PyException_SetContext(error.ptr(),
                           py::reinterpret_borrow<py::object>(context).release().ptr());
  if (cause)
    PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
  Py_INCREF(type);
  PyErr_Restore(type, error.release().ptr(), nullptr);
  throw py::error_already_set();
}

// Raises the built-in exception `type` with `message` as a Python error, so
// that handlers for py::error_already_set see it.
[[noreturn]] inline void raise_error(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// The text form of an exception instance, as str() gives it.
inline std::string text_of(py::handle error) {
  return py::str(error).cast<std::string>();
}

}  // namespace orvane::frameworks::onnx
