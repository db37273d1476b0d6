// Private fixtures that let the test suite exercise the binding mechanism
// itself: an ABC built by ClassBuilder whose C++ code calls a member that
// Python subclasses override, and a module whose execution fails.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"

namespace orvane::_selftest {

namespace py = pybind11;

ORVANE_MODULE("orvane._selftest", m) {
  m.attr("AbstractProbe") =
      orvane::binding::ClassBuilder("orvane._selftest", "AbstractProbe")
          .metaclass(orvane::binding::import_attr("abc", "ABCMeta"))
          .abstract_method("value",
                           [](py::object) -> py::object {
                             orvane::binding::raise_builtin(PyExc_NotImplementedError);
                           })
          // Reaches the subclass's override through Python attribute lookup.
          .method("describe",
                  [](py::object self) { return py::str("value={}").format(self.attr("value")()); })
          .build();
  m.attr("failed_imports") = 0;
}

ORVANE_MODULE("orvane._selftest.failing", m) {
  py::module_ parent = py::module_::import("orvane._selftest");
  parent.attr("failed_imports") = parent.attr("failed_imports").cast<int>() + 1;
  m.attr("partial") = true;
  orvane::binding::raise_builtin(PyExc_ImportError, "this module always fails to initialise");
}

}  // namespace orvane::_selftest
