/*
 * Thin wrappers that evaluate common Python expressions through pybind11 when each call runs,
 * importing the module they need on every call.
 */
#include "binding/python_calls.hpp"

namespace orvane::binding {

py::object builtin(const char* name) {
  return import_attr("builtins", name);
}

py::object import_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

py::object typing_of(const char* name, py::tuple args) {
  py::object construct = import_attr("typing", name);
  // A single argument subscripts with that argument alone, so Optional gets int rather than the
  // tuple (int,); several arguments pass the tuple, as Union[int, str] needs.
  if (args.size() == 1) return construct[args[0]];
  return construct[args];
}

py::str text_of(py::handle value) {
  return builtin("format")(value, "");
}

py::object call_with_keywords(py::handle callable, const py::dict& fixed, const py::dict& extra) {
  py::dict keywords;
  // Fixed keywords go in first, so the duplicate check below sees all of them before any extra key
  // is added.
  for (auto item : fixed) keywords[item.first] = item.second;
  for (auto item : extra) {
    if (keywords.contains(item.first)) {
      const bool builtin_function = PyCFunction_Check(callable.ptr());
      // Builtin functions show __name__, others __qualname__ prefixed by their module; e.g. method
      // run of class Model in module orvane.x reads "orvane.x.Model.run() got multiple values for
      // keyword argument 'k'".
      py::object name =
          py::getattr(callable, builtin_function ? "__name__" : "__qualname__", py::none());
      std::string shown =
          name.is_none() ? py::repr(callable).cast<std::string>() : name.cast<std::string>();
      // As the interpreter names a callable: module-qualified, except for
      // built-in functions and the builtins module.
      py::object module = py::getattr(callable, "__module__", py::none());
      if (!builtin_function && py::isinstance<py::str>(module) &&
          module.cast<std::string>() != "builtins") {
        shown = module.cast<std::string>() + "." + shown;
      }
      throw py::type_error(shown + "() got multiple values for keyword argument '" +
                           py::str(item.first).cast<std::string>() + "'");
    }
    keywords[item.first] = item.second;
  }
  return callable(**keywords);
}

}  // namespace orvane::binding
