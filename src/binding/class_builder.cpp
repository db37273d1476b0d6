#include "binding/class_builder.hpp"

namespace orvane::binding {

namespace {

std::string last_component(const std::string& qualname) {
  auto dot = qualname.rfind('.');
  return dot == std::string::npos ? qualname : qualname.substr(dot + 1);
}

// The descriptor behind abstract members. A builtin function cannot carry the
// __isabstractmethod__ flag itself, so it is held by an instance of this class,
// which binds like a method and exposes the flag ABCMeta looks for.
py::object abstract_member_type() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  return storage
      .call_once_and_store_result([] {
        ClassBuilder builder("orvane", "_AbstractMember");
        builder.attr("__isabstractmethod__", py::bool_(true));
        builder.method("__init__", [](py::object self, py::object function) {
          py::dict state = self.attr("__dict__");
          state["__func__"] = function;
          state["__name__"] = function.attr("__name__");
          state["__doc__"] = function.attr("__doc__");
        });
        builder.method(
            "__get__",
            [](py::object self, py::object instance, py::object) -> py::object {
              if (instance.is_none()) return self;
              return import_attr("types", "MethodType")(self.attr("__func__"), instance);
            },
            py::arg("instance"), py::arg("owner") = py::none());
        builder.method("__call__", [](py::object self, py::args args, py::kwargs kwargs) {
          return self.attr("__func__")(*args, **kwargs);
        });
        return builder.build();
      })
      .get_stored();
}

}  // namespace

ClassBuilder::ClassBuilder(std::string module, std::string qualname)
    : module_(std::move(module)), qualname_(std::move(qualname)) {}

ClassBuilder& ClassBuilder::base(py::handle cls) {
  bases_.push_back(py::reinterpret_borrow<py::object>(cls));
  return *this;
}

ClassBuilder& ClassBuilder::metaclass(py::handle meta) {
  metaclass_ = py::reinterpret_borrow<py::object>(meta);
  return *this;
}

ClassBuilder& ClassBuilder::doc(const std::string& text) {
  return attr("__doc__", py::str(text));
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
  members_.emplace_back(name, std::move(value));
  return *this;
}

ClassBuilder& ClassBuilder::field(const std::string& name, py::object annotation) {
  annotations_.emplace_back(name, std::move(annotation));
  return *this;
}

ClassBuilder& ClassBuilder::field(const std::string& name, py::object annotation,
                                  py::object default_value) {
  field(name, std::move(annotation));
  return attr(name, std::move(default_value));
}

py::object ClassBuilder::instance_method(py::object function) {
  PyObject* method = PyInstanceMethod_New(function.ptr());
  if (!method) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(method);
}

py::object ClassBuilder::abstract_member(py::object function) {
  return abstract_member_type()(function);
}

py::object ClassBuilder::wrap(const char* builtin, py::object function) {
  return py::module_::import("builtins").attr(builtin)(function);
}

py::object ClassBuilder::make_property(py::object getter, py::object setter) {
  return py::module_::import("builtins").attr("property")(getter, setter);
}

py::object ClassBuilder::build() {
  py::tuple bases(bases_.size());
  for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];

  py::dict keywords;
  if (metaclass_) keywords["metaclass"] = metaclass_;

  // The namespace may be a dict subclass with its own __setitem__ (EnumMeta's),
  // so entries go through the generic item protocol, never PyDict_SetItem.
  auto fill = [this](py::object ns) {
    auto set = [&ns](const std::string& key, py::handle value) {
      if (PyObject_SetItem(ns.ptr(), py::str(key).ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
      }
    };
    set("__module__", py::str(module_));
    set("__qualname__", py::str(qualname_));
    if (!annotations_.empty()) {
      py::dict annotations;
      for (const auto& [name, annotation] : annotations_) annotations[py::str(name)] = annotation;
      set("__annotations__", annotations);
    }
    for (const auto& [name, value] : members_) set(name, value);
  };

  return import_attr("types", "new_class")(py::str(last_component(qualname_)), bases, keywords,
                                           py::cpp_function(fill));
}

py::object import_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

py::object typing_of(const char* name, py::tuple args) {
  py::object construct = import_attr("typing", name);
  if (args.size() == 1) return construct[args[0]];
  return construct[args];
}

}  // namespace orvane::binding
