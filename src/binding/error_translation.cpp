// The single place where errors of the native core become Python exceptions.
#include "binding/error_translation.hpp"

#include <pybind11/pybind11.h>

#include "core/common/error.hpp"

namespace orvane::binding {

namespace py = pybind11;

namespace {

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

void register_error_translation() {
  py::register_exception_translator([](std::exception_ptr pointer) {
    try {
      if (pointer) std::rethrow_exception(pointer);
    } catch (const core::Error& error) {
      if (!error.package_class().empty()) {
        py::object cls =
            py::module_::import("orvane.common.exceptions").attr(error.package_class().c_str());
        PyErr_SetObject(cls.ptr(), py::str(error.what()).ptr());
        return;
      }
      if (error.system_errno() != 0) {
        // OSError(errno, text) picks the errno's subclass and fills .errno.
        PyErr_SetObject(PyExc_OSError, py::make_tuple(error.system_errno(), error.what()).ptr());
        return;
      }
      PyErr_SetString(builtin_for(error.kind()), error.what());
    }
  });
}

}  // namespace orvane::binding
