// The extension's entry point: the package root `orvane`. Its submodules are
// created on first import by the module finder; the root's own contents are
// the module registered under the name "orvane".
//
// The module is initialised in phases by hand rather than through
// PYBIND11_MODULE, which would turn every error of the root's import
// sequence into "ImportError: initialization failed": an interrupt, an exit
// or a failing probe reaches the importer as itself.
#include <pybind11/pybind11.h>

#include "binding/error_translation.hpp"
#include "binding/fast_function.hpp"
#include "binding/module_registry.hpp"

namespace py = pybind11;

namespace orvane {

namespace {

void fill_root(py::module_ m) {
  using orvane::binding::ModuleRegistry;
  m.attr("__path__") = py::list();
  orvane::binding::register_error_translation();
  orvane::binding::install_module_finder(m);
  if (auto exec = ModuleRegistry::instance().exec_for("orvane")) exec(m);
}

int exec_root(PyObject* module) {
  try {
    fill_root(py::reinterpret_borrow<py::module_>(module));
    return 0;
  } catch (...) {
    orvane::binding::set_error_from_current_exception(PyExc_ImportError);
  }
  return -1;
}

PyModuleDef_Slot root_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_root)},
    {0, nullptr},
};

PyModuleDef root_definition = {
    PyModuleDef_HEAD_INIT,
    "orvane",
    nullptr,  // the package root has no docstring
    0,
    nullptr,
    root_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace orvane

extern "C" PYBIND11_EXPORT PyObject* PyInit_orvane() {
  return PyModuleDef_Init(&orvane::root_definition);
}
