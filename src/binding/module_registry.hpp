// Every Python module of the package is a C++ function that fills a fresh
// module object. Module files register that function under the module's dotted
// name with ORVANE_MODULE; the import finder (install_module_finder, in
// module_registry.cpp) runs it the first time the module is imported. Names that prefix a
// registered name are packages, so the package tree follows from the module names alone.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <string>

namespace orvane::binding {

using ModuleExec = void (*)(pybind11::module_&);

class ModuleRegistry {
 public:
  static ModuleRegistry& instance();

  void add(const std::string& name, ModuleExec exec);
  // The function that fills module `name`, or nullptr for a plain package.
  ModuleExec exec_for(const std::string& name) const;
  bool is_package(const std::string& name) const;
  bool knows(const std::string& name) const { return exec_for(name) || is_package(name); }

 private:
  std::map<std::string, ModuleExec> modules_;
};

struct ModuleRegistrar {
  ModuleRegistrar(const char* name, ModuleExec exec) { ModuleRegistry::instance().add(name, exec); }
};

// Installs the finder on sys.meta_path (once per interpreter).
void install_module_finder(pybind11::module_& root);

}  // namespace orvane::binding

#define ORVANE_CONCAT_INNER(a, b) a##b
#define ORVANE_CONCAT(a, b) ORVANE_CONCAT_INNER(a, b)

// ORVANE_MODULE("orvane.version", m) { m.attr("version") = "3.9.0"; }
#define ORVANE_MODULE(dotted_name, module_var)                                                \
  static void ORVANE_CONCAT(orvane_module_exec_, __LINE__)(::pybind11::module_ & module_var); \
  static const ::orvane::binding::ModuleRegistrar ORVANE_CONCAT(                              \
      orvane_module_registrar_, __LINE__)(dotted_name,                                        \
                                          &ORVANE_CONCAT(orvane_module_exec_, __LINE__));     \
  static void ORVANE_CONCAT(orvane_module_exec_, __LINE__)(::pybind11::module_ & module_var)
