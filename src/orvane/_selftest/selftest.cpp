// Private fixtures that let the test suite exercise the binding mechanism
// itself: an ABC built by ClassBuilder whose C++ code calls a member that
// Python subclasses override, a module whose execution fails, and work that
// ends every way C++ work can inside a scope left through scope_exit.hpp.
#include <new>
#include <string>

#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "binding/raising.hpp"
#include "binding/scope_exit.hpp"

namespace orvane::_selftest {

namespace py = pybind11;

namespace {

// Work that ends as `ending` names: "return" (with the text "done"),
// "python error" (a ValueError), "cast error" (pybind11's own C++ exception)
// or "bad_alloc".
py::object work_ending(const std::string& ending) {
  if (ending == "python error") binding::raise_builtin(PyExc_ValueError, "the work failed");
  if (ending == "cast error") return py::int_(py::str("not a number").cast<long>());
  if (ending == "bad_alloc") throw std::bad_alloc();
  return py::str("done");
}

}  // namespace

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
  m.def(
      "with_statement",
      [](py::object manager, const std::string& ending) {
        binding::with_statement(manager, [&](py::object) { work_ending(ending); });
      },
      py::arg("manager"), py::arg("ending"),
      py::doc("`with manager:` around work that ends as `ending` names."));
  m.def(
      "leaving",
      [](py::object manager, const std::string& ending) {
        return binding::leaving(
            [&] { return work_ending(ending); },
            [&](const py::tuple& arguments) { manager.attr("__exit__")(*arguments); });
      },
      py::arg("manager"), py::arg("ending"),
      py::doc("Work that ends as `ending` names, then `manager.__exit__` once."));
}

ORVANE_MODULE("orvane._selftest.failing", m) {
  py::module_ parent = py::module_::import("orvane._selftest");
  parent.attr("failed_imports") = parent.attr("failed_imports").cast<int>() + 1;
  m.attr("partial") = true;
  orvane::binding::raise_builtin(PyExc_ImportError, "this module always fails to initialise");
}

}  // namespace orvane::_selftest
