// The one way this package makes genuine Python classes from C++: enums,
// exceptions, pydantic records, ABCs that Python code subclasses, and
// subclasses of runtime Python bases (threading.Thread, ...).
//
// A class is assembled as an ordered namespace and created with
// types.new_class, so the metaclass of the bases (type, ABCMeta, EnumMeta,
// pydantic's ModelMetaclass) builds it exactly as it would a class statement.
// Members are pybind11 functions taking `self` as a py::object; instance state
// lives in the instance __dict__. Code that calls an overridable member goes
// through Python attribute lookup (self.attr("name")(...)), so subclasses
// written in Python are reached from C++.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/raising.hpp"

namespace orvane::binding {

namespace py = pybind11;

class ClassBuilder {
 public:
  // `qualname` may be dotted for nested classes ("Schema.Config").
  ClassBuilder(std::string module, std::string qualname);

  ClassBuilder& base(py::handle cls);
  // Only needed when the metaclass is not that of the bases (ABCMeta on object).
  ClassBuilder& metaclass(py::handle meta);
  ClassBuilder& doc(const std::string& text);
  // Any namespace entry, in order: enum members, constants, nested classes.
  ClassBuilder& attr(const std::string& name, py::object value);

  // An instance method; `f` takes the instance as its first argument.
  template <typename F, typename... Extra>
  ClassBuilder& method(const std::string& name, F&& f, const Extra&... extra) {
    return attr(name, instance_method(bound_function("self", name, std::forward<F>(f), extra...)));
  }

  // An abstract instance method: ABCMeta refuses to instantiate a subclass that
  // leaves it open. `f` is what a call through super() gets.
  template <typename F, typename... Extra>
  ClassBuilder& abstract_method(const std::string& name, F&& f, const Extra&... extra) {
    return attr(name, abstract_member(bound_function("self", name, std::forward<F>(f), extra...)));
  }

  template <typename F, typename... Extra>
  ClassBuilder& static_method(const std::string& name, F&& f, const Extra&... extra) {
    return attr(name, wrap("staticmethod", function(name, std::forward<F>(f), extra...)));
  }

  template <typename F, typename... Extra>
  ClassBuilder& class_method(const std::string& name, F&& f, const Extra&... extra) {
    return attr(name,
                wrap("classmethod", bound_function("cls", name, std::forward<F>(f), extra...)));
  }

  template <typename Get>
  ClassBuilder& property(const std::string& name, Get&& getter) {
    return attr(name, make_property(function(name, std::forward<Get>(getter)), py::none()));
  }

  template <typename Get, typename Set>
  ClassBuilder& property(const std::string& name, Get&& getter, Set&& setter) {
    return attr(name, make_property(function(name, std::forward<Get>(getter)),
                                    function(name, std::forward<Set>(setter))));
  }

  // A pydantic field: an annotation, with or without a default.
  ClassBuilder& field(const std::string& name, py::object annotation);
  ClassBuilder& field(const std::string& name, py::object annotation, py::object default_value);

  py::object build();

  // Wraps a callable taking `self` first so that it binds like a method.
  static py::object instance_method(py::object function);
  static py::object abstract_member(py::object function);

 private:
  template <typename F, typename... Extra>
  static py::object function(const std::string& name, F&& f, const Extra&... extra) {
    // pybind11 treats functions named __init__/__setstate__ as constructors of
    // its own classes and rejects a plain Python `self`, so those go by
    // another internal name; the namespace entry keeps the real one.
    const bool constructor_name = name == "__init__" || name == "__setstate__";
    const std::string function_name = constructor_name ? name.substr(2, name.size() - 4) : name;
    return py::cpp_function(std::forward<F>(f), py::name(function_name.c_str()), extra...);
  }
  // A function whose first parameter is the instance (or class). When the
  // other parameters are named, the first must be named too.
  template <typename F, typename... Extra>
  static py::object bound_function(const char* first, const std::string& name, F&& f,
                                   const Extra&... extra) {
    if constexpr ((std::is_base_of_v<py::arg, Extra> || ...)) {
      return function(name, std::forward<F>(f), py::arg(first), extra...);
    } else {
      return function(name, std::forward<F>(f), extra...);
    }
  }
  static py::object wrap(const char* builtin, py::object function);
  static py::object make_property(py::object getter, py::object setter);

  std::string module_;
  std::string qualname_;
  std::vector<py::object> bases_;
  py::object metaclass_;
  std::vector<std::pair<std::string, py::object>> members_;
  std::vector<std::pair<std::string, py::object>> annotations_;
};

// Small helpers for C++ code that talks to Python at call time.
py::object import_attr(const char* module, const char* name);
// The typing construct `typing.<name>[args...]` (Union, Optional, Tuple, ...).
py::object typing_of(const char* name, py::tuple args);

}  // namespace orvane::binding
