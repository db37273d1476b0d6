#include "binding/fast_function.hpp"

#include <exception>

#include "binding/error_translation.hpp"
#include "core/common/error.hpp"

namespace orvane::binding {

void set_error_from_current_exception() {
  try {
    throw;
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (const py::builtin_exception& error) {
    error.set_error();
  } catch (const core::Error& error) {
    try {
      py::object exception = python_exception(error);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    } catch (py::error_already_set& failure) {
      failure.restore();
    }
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown error");
  }
}

py::object fast_function(const char* name, const char* doc, FastEntry entry, const char* module) {
  // The function object keeps a pointer to its definition, so the definition
  // is never freed.
  auto* definition =
      new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry)),
                      METH_FASTCALL | METH_KEYWORDS, doc};
  py::str module_name(module);
  return steal(PyCFunction_NewEx(definition, nullptr, module_name.ptr()));
}

PyObject* interned(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (!name) throw py::error_already_set();
  return name;
}

}  // namespace orvane::binding
