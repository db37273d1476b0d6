// The extension's entry point: the package root `orvane`. Its submodules are
// created on first import by the module finder; the root's own contents are
// the module registered under the name "orvane", if any.
#include <pybind11/pybind11.h>

#include "binding/error_translation.hpp"
#include "binding/module_registry.hpp"

namespace py = pybind11;

PYBIND11_MODULE(orvane, m) {
  using orvane::binding::ModuleRegistry;
  m.attr("__path__") = py::list();
  orvane::binding::register_error_translation();
  orvane::binding::install_module_finder(m);

  py::object modules = py::module_::import("sys").attr("modules");
  // The root's own contents import submodules, which need the root in sys.modules.
  const bool inserted = !modules.contains("orvane");
  if (inserted) modules["orvane"] = m;
  try {
    if (auto exec = ModuleRegistry::instance().exec_for("orvane")) exec(m);
  } catch (...) {
    if (inserted) modules.attr("pop")("orvane", py::none());
    throw;
  }
}
