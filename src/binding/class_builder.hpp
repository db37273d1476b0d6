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

#include "binding/python_function.hpp"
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
    return attr(name, make_method(name, std::forward<F>(f), extra...));
  }

  // An abstract instance method: ABCMeta refuses to instantiate a subclass that
  // leaves it open. `f` is what a call through super() gets.
  template <typename F, typename... Extra>
  ClassBuilder& abstract_method(const std::string& name, F&& f, const Extra&... extra) {
    return attr(name, abstract_member(make_method(name, std::forward<F>(f), extra...)));
  }

  // An instance method that is a fast builtin (fast_function.hpp); it keeps
  // its own text signature and documentation.
  ClassBuilder& fast_method(const std::string& name, py::object builtin);
  // The same as a static method.
  ClassBuilder& fast_static_method(const std::string& name, py::object builtin);

  // Names the **kwargs parameter of the member added last, as its signature
  // shows it ("predict_args").
  ClassBuilder& var_keywords(const char* name);

  // A class-private member (`__name` in a class statement), stored under the
  // mangled name Python gives it: `_Class__name`.
  template <typename F, typename... Extra>
  ClassBuilder& private_method(const std::string& name, F&& f, const Extra&... extra) {
    return method(mangled(name), std::forward<F>(f), extra...);
  }
  template <typename F, typename... Extra>
  ClassBuilder& private_static_method(const std::string& name, F&& f, const Extra&... extra) {
    return static_method(mangled(name), std::forward<F>(f), extra...);
  }

  template <typename F, typename... Extra>
  ClassBuilder& static_method(const std::string& name, F&& f, const Extra&... extra) {
    return attr(name, wrap("staticmethod", function(nullptr, name, std::forward<F>(f), extra...)));
  }

  template <typename F, typename... Extra>
  ClassBuilder& class_method(const std::string& name, F&& f, const Extra&... extra) {
    return attr(name,
                wrap("classmethod", bound_function("cls", name, std::forward<F>(f), extra...)));
  }

  template <typename Get>
  ClassBuilder& property(const std::string& name, Get&& getter) {
    return attr(name,
                make_property(bound_function("self", name, std::forward<Get>(getter)), py::none()));
  }

  // A property with a setter, or a read-only one with a py::doc.
  template <typename Get, typename Set>
  ClassBuilder& property(const std::string& name, Get&& getter, Set&& setter_or_doc) {
    if constexpr (std::is_same_v<std::decay_t<Set>, py::doc>) {
      return attr(name, make_property(
                            bound_function("self", name, std::forward<Get>(getter), setter_or_doc),
                            py::none()));
    } else {
      return attr(name,
                  make_property(bound_function("self", name, std::forward<Get>(getter)),
                                bound_function("self", name, std::forward<Set>(setter_or_doc))));
    }
  }

  template <typename Get, typename Set>
  ClassBuilder& property(const std::string& name, Get&& getter, Set&& setter, const py::doc& doc) {
    return attr(name, make_property(bound_function("self", name, std::forward<Get>(getter), doc),
                                    bound_function("self", name, std::forward<Set>(setter))));
  }

  // A pydantic field: an annotation, with or without a default.
  ClassBuilder& field(const std::string& name, py::object annotation);
  ClassBuilder& field(const std::string& name, py::object annotation, py::object default_value);

  py::object build();

  // A method of this class made for another kind of member (a cached or
  // abstract property's getter): named `name` and bound like a method.
  template <typename F, typename... Extra>
  py::object make_method(const std::string& name, F&& f, const Extra&... extra) {
    return bound_function("self", name, std::forward<F>(f), extra...);
  }
  // The name Python stores the class-private `name` (two leading underscores,
  // at most one trailing) under in this class.
  std::string mangled(const std::string& name) const;

  // Wraps a callable taking `self` first so that it binds like a method (fast
  // builtins prefer fast_method, which also gives them a plain repr).
  static py::object instance_method(py::object function);
  // Marks a function made here abstract (ABCMeta reads __isabstractmethod__).
  static py::object abstract_member(py::object function);

 private:
  template <typename F, typename... Extra>
  py::object function(const char* first, const std::string& name, F&& f,
                      const Extra&... extra) const {
    // pybind11 treats functions named __init__/__setstate__ as constructors of
    // its own classes and rejects a plain Python `self`, so those go by
    // another internal name; the namespace entry keeps the real one.
    const bool constructor_name = name == "__init__" || name == "__setstate__";
    const std::string function_name = constructor_name ? name.substr(2, name.size() - 4) : name;
    return python_function(
        py::cpp_function(std::forward<F>(f), py::name(function_name.c_str()), extra...), module_,
        qualname_ + "." + name, first);
  }
  // A function whose first parameter is the instance (or class). When the
  // other parameters are named, the first must be named too.
  template <typename F, typename... Extra>
  py::object bound_function(const char* first, const std::string& name, F&& f,
                            const Extra&... extra) const {
    if constexpr ((std::is_base_of_v<py::arg, Extra> || ...)) {
      return function(first, name, std::forward<F>(f), py::arg(first), extra...);
    } else {
      return function(first, name, std::forward<F>(f), extra...);
    }
  }
  // A fast builtin as a function of this class, with the builtin's own text
  // signature and documentation.
  py::object fast_member(const std::string& name, py::object builtin) const;
  static py::object wrap(const char* builtin, py::object function);
  static py::object make_property(py::object getter, py::object setter);

  std::string module_;
  std::string qualname_;
  std::vector<py::object> bases_;
  py::object metaclass_;
  std::vector<std::pair<std::string, py::object>> members_;
  std::vector<std::pair<std::string, py::object>> annotations_;
};

// A module-level function `name` of `module`, made like the members of
// ClassBuilder (signature, docstring, repr), bound in the module and returned.
template <typename F, typename... Extra>
py::object define_function(py::module_& module, const char* name, F&& f, const Extra&... extra) {
  py::object function =
      python_function(py::cpp_function(std::forward<F>(f), py::name(name), extra...),
                      py::str(module.attr("__name__")), name, nullptr);
  module.attr(name) = function;
  return function;
}

// The name a class statement of `cls` stores its private `name` (`__x`)
// under: "_Cls__x". Class-private members are declared with
// ClassBuilder::private_method and reached with this name.
std::string mangle(const std::string& cls, const std::string& name);

}  // namespace orvane::binding
