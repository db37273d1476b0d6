/*
 * Resolves a package module and its globals when each call runs, looking in sys.modules first, and
 * raises errors with the messages and chaining of the Python statements they stand for.
 */
#include "binding/python_module.hpp"

#include "binding/error_translation.hpp"
#include "binding/fast_calls.hpp"
#include "binding/raising.hpp"

namespace orvane::binding {

void PythonModule::bind(const py::module_& module) {
  // Taking the new reference before dropping the old one keeps a rebind to the same module object
  // from freeing it.
  PyObject* previous = module_;
  module_ = module.inc_ref().ptr();
  Py_XDECREF(previous);
}

py::module_ PythonModule::get() {
  // sys.modules decides: an import that failed and was retried, or a test
  // that put an earlier module object back, leaves another object there than
  // the last one executed.
  if (!key_) key_ = interned(name_);
  // The key is interned on first use and kept. PyImport_GetModule returns a new reference, or null
  // with an error set, or null without one when the module is absent; only in that last case do
  // the bound object and then a fresh import serve.
  PyObject* current = PyImport_GetModule(key_);
  if (current) return py::reinterpret_steal<py::module_>(current);
  if (PyErr_Occurred()) throw py::error_already_set();
  if (module_) return py::reinterpret_borrow<py::module_>(module_);
  return py::module_::import(name_);
}

py::object PythonModule::global(const char* name) {
  PyObject* globals = PyModule_GetDict(get().ptr());
  // A borrowed reference: null without an error means the name is unbound, null with one is a
  // failed lookup that propagates.
  PyObject* value = PyDict_GetItemString(globals, name);
  if (!value) {
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object PythonModule::global(PyObject* name) {
  PyObject* value = dict_get(PyModule_GetDict(get().ptr()), name);
  if (!value) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

bool PythonModule::has_global(const char* name) {
  PyObject* globals = PyModule_GetDict(get().ptr());
  if (PyDict_GetItemString(globals, name)) return true;
  if (PyErr_Occurred()) throw py::error_already_set();
  return false;
}

py::object PythonModule::import(const char* name) {
  // Imports by name rather than through get(), as the statement does, and hasattr also honours a
  // module-level __getattr__.
  py::module_ module = py::module_::import(name_);
  if (py::hasattr(module, name)) return module.attr(name);
  py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
      "cannot import name '" + std::string(name) + "' from '" + name_ + "'");
  error.attr("name") = py::str(name_);
  raise_error(error);
}

void PythonModule::import_into(py::module_& into, std::initializer_list<const char*> names) {
  for (const char* name : names) into.attr(name) = import(name);
}

void PythonModule::raise(const char* exception, py::handle message, py::handle cause) {
  py::object error = global(exception)(message);
  // The cause is passed as context too, so the error reads as raised from cause inside its
  // handler; without a cause, raise_error chains it to whatever is being handled.
  if (cause) raise_instance(error, cause, cause);
  raise_error(error);
}

void PythonModule::raise(const char* exception, const std::string& message, py::handle cause) {
  raise(exception, core_text(message), cause);
}

void PythonModule::raise_without_message(const char* exception, py::handle cause) {
  py::object error = global(exception)();
  if (cause) raise_instance(error, cause, cause);
  raise_error(error);
}

}  // namespace orvane::binding
