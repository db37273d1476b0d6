/*
 * Each helper sets the interpreter's error indicator and throws error_already_set; they differ
 * only in how the exception instance and its cause and context are attached.
 */
#include "binding/raising.hpp"

#include "binding/error_translation.hpp"

namespace orvane::binding {

void raise_builtin(PyObject* type) {
  // Only the type is set; the interpreter creates the argument-less instance when the error is
  // normalised.
  PyErr_SetNone(type);
  throw py::error_already_set();
}

void raise_builtin(PyObject* type, const std::string& message) {
  // The whole text, NULs and undecodable path bytes included.
  PyErr_SetObject(type, core_text(message).ptr());
  throw py::error_already_set();
}

void raise_error(py::handle error) {
  // PyErr_SetObject makes the exception currently being handled the context of error, as a plain
  // raise statement does.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

void raise_instance(py::object error, py::handle cause, py::handle context) {
  // Both setters steal a reference.
  if (context) PyException_SetContext(error.ptr(), context.inc_ref().ptr());
  if (cause) PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
  Py_INCREF(type);
  // PyErr_Restore steals both references, hence the extra reference on the type and the release of
  // error; it adds no chaining of its own.
  PyErr_Restore(type, error.release().ptr(), nullptr);
  throw py::error_already_set();
}

void raise_from(py::handle type, py::handle message, py::handle cause) {
  raise_instance(type(message), cause, cause);
}

void raise_from(py::handle type, const std::string& message, py::handle cause) {
  raise_instance(type(core_text(message)), cause, cause);
}

void raise_during(py::handle type, const std::string& message, py::handle context) {
  raise_instance(type(core_text(message)), py::handle(), context);
}

}  // namespace orvane::binding
