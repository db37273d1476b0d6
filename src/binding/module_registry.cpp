#include "binding/module_registry.hpp"

#include "binding/class_builder.hpp"
#include "binding/python_calls.hpp"

namespace orvane::binding {

namespace py = pybind11;

ModuleRegistry& ModuleRegistry::instance() {
  static ModuleRegistry registry;
  return registry;
}

void ModuleRegistry::add(const std::string& name, ModuleExec exec) {
  modules_[name] = exec;
}

ModuleExec ModuleRegistry::exec_for(const std::string& name) const {
  auto found = modules_.find(name);
  return found == modules_.end() ? nullptr : found->second;
}

bool ModuleRegistry::is_package(const std::string& name) const {
  const std::string prefix = name + ".";
  auto next = modules_.lower_bound(prefix);
  return next != modules_.end() && next->first.compare(0, prefix.size(), prefix) == 0;
}

namespace {

// A meta-path finder that is also the loader of every orvane.* module. Nothing
// is created up front: a module is made when it is first imported, so a
// back-end whose framework is missing fails alone, and importlib's own
// bookkeeping removes a module whose execution raised, so it can be retried.
py::object make_finder_class() {
  ClassBuilder builder("orvane", "_ModuleFinder");
  builder.doc("Creates the submodules of orvane on first import.");
  builder.method(
      "find_spec",
      [](py::object self, const std::string& fullname, py::object, py::object) -> py::object {
        const auto& registry = ModuleRegistry::instance();
        if (fullname.rfind("orvane.", 0) != 0 || !registry.knows(fullname)) return py::none();
        return import_attr("importlib.util", "spec_from_loader")(
            fullname, self, py::arg("is_package") = registry.is_package(fullname));
      },
      py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none());
  builder.method("create_module", [](py::object, py::object) { return py::none(); });
  builder.method("exec_module", [](py::object, py::module_ module) {
    const std::string name = py::str(module.attr("__name__"));
    if (ModuleExec exec = ModuleRegistry::instance().exec_for(name)) exec(module);
  });
  return builder.build();
}

}  // namespace

void install_module_finder(py::module_& root) {
  py::list meta_path = py::module_::import("sys").attr("meta_path");
  for (py::handle finder : meta_path) {
    if (py::str(py::type::of(finder).attr("__qualname__")).cast<std::string>() == "_ModuleFinder" &&
        py::str(py::type::of(finder).attr("__module__")).cast<std::string>() == "orvane") {
      return;
    }
  }
  py::object finder_class = make_finder_class();
  root.attr("_ModuleFinder") = finder_class;
  meta_path.insert(0, finder_class());
}

}  // namespace orvane::binding
