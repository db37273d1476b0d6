// The single place where errors of the native core become Python exceptions.
#include "binding/error_translation.hpp"

#include <cstring>

#include "core/common/system_error.hpp"

namespace orvane::binding {

namespace py = pybind11;

namespace {

// Runtime, and any value the switch does not list, reach the RuntimeError after it.
PyObject* builtin_for(core::ErrorKind kind) {
  switch (kind) {
    case core::ErrorKind::InvalidArgument:
      return PyExc_ValueError;
    case core::ErrorKind::TypeMismatch:
      return PyExc_TypeError;
    case core::ErrorKind::NotFound:
      return PyExc_FileNotFoundError;
    case core::ErrorKind::Io:
      return PyExc_OSError;
    case core::ErrorKind::Runtime:
      break;
  }
  return PyExc_RuntimeError;
}

}  // namespace

py::object python_exception(const core::Error& error) {
  // A SystemError is tested first, so its errno decides the exception even when a package class is
  // named.
  if (const auto* system = dynamic_cast<const core::SystemError*>(&error)) {
    // OSError(errno, text, filename) picks the subclass for the errno itself
    // (FileNotFoundError, IsADirectoryError, PermissionError, ...).
    py::object text = py::str(std::strerror(system->code()));
    // Without a path the two-argument form is used, leaving the exception's filename as None.
    if (system->path().empty()) {
      return py::reinterpret_borrow<py::object>(PyExc_OSError)(system->code(), text);
    }
    return py::reinterpret_borrow<py::object>(PyExc_OSError)(system->code(), text,
                                                             core_text(system->path()));
  }
  // package_class names an attribute of orvane.common.exceptions, called with the decoded message.
  if (!error.package_class().empty()) {
    return py::module_::import("orvane.common.exceptions")
        .attr(error.package_class().c_str())(core_text(error.what()));
  }
  return py::reinterpret_borrow<py::object>(builtin_for(error.kind()))(core_text(error.what()));
}

py::str core_text(const std::string& text) {
  // The explicit size keeps any embedded NUL bytes of the text.
  PyObject* decoded =
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!decoded) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

void register_error_translation() {
  py::register_exception_translator([](std::exception_ptr pointer) {
    try {
      // A null pointer rethrows nothing; exceptions other than core::Error escape to pybind11's
      // other translators.
      if (pointer) std::rethrow_exception(pointer);
    } catch (const core::Error& error) {
      py::object exception = python_exception(error);
      // Raising with the instance's own type keeps the errno-chosen OSError subclass or the
      // package class.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    }
  });
}

}  // namespace orvane::binding
