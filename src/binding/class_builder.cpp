/*
 * Collects a class's bases, metaclass, ordered namespace entries and field annotations through
 * chained calls, then creates the class with types.new_class in build(). Members are pybind11
 * functions passed through python_function with this module and a dotted qualified name, and
 * static methods, class methods and properties are wrapped by the builtins of those names. build()
 * replays the entries into the namespace the metaclass prepares, in the order they were added, so
 * var_keywords must come right after the call that added its member.
 */
#include "binding/class_builder.hpp"

#include "binding/python_calls.hpp"

namespace orvane::binding {

namespace {

// "Schema.Config" gives "Config"; a name without a dot is returned whole.
std::string last_component(const std::string& qualname) {
  auto dot = qualname.rfind('.');
  return dot == std::string::npos ? qualname : qualname.substr(dot + 1);
}

}  // namespace

ClassBuilder::ClassBuilder(std::string module, std::string qualname)
    : module_(std::move(module)), qualname_(std::move(qualname)) {}

ClassBuilder& ClassBuilder::base(py::handle cls) {
  // Borrowing adds a reference, so the builder keeps each base alive until build().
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
  // A name added twice is kept twice and set twice in build(), in order.
  members_.emplace_back(name, std::move(value));
  return *this;
}

ClassBuilder& ClassBuilder::field(const std::string& name, py::object annotation) {
  annotations_.emplace_back(name, std::move(annotation));
  return *this;
}

ClassBuilder& ClassBuilder::field(const std::string& name, py::object annotation,
                                  py::object default_value) {
  // Like `x: int = 0` in a class statement: the annotation goes to __annotations__ and the default
  // becomes a namespace entry of the same name.
  field(name, std::move(annotation));
  return attr(name, std::move(default_value));
}

py::object ClassBuilder::instance_method(py::object function) {
  // The wrapper binds the instance as the first argument when reached through an instance; its new
  // reference is stolen below.
  PyObject* method = PyInstanceMethod_New(function.ptr());
  if (!method) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(method);
}

py::object ClassBuilder::fast_member(const std::string& name, py::object builtin) const {
  // inspect.signature reads the builtin's text signature, so the wrapper shows the same
  // parameters.
  py::object signature = import_attr("inspect", "signature")(builtin);
  return python_function(builtin, module_, qualname_ + "." + name, signature,
                         builtin.attr("__doc__"));
}

ClassBuilder& ClassBuilder::fast_method(const std::string& name, py::object builtin) {
  return attr(name, fast_member(name, builtin));
}

ClassBuilder& ClassBuilder::fast_static_method(const std::string& name, py::object builtin) {
  return attr(name, wrap("staticmethod", fast_member(name, builtin)));
}

ClassBuilder& ClassBuilder::var_keywords(const char* name) {
  // Requires at least one member added before; the last entry is the one var_keywords acts on.
  py::object member = members_.back().second;
  // Static and class methods hold the function as __func__.
  py::object function = py::getattr(member, "__func__", member);
  name_var_keywords(function, name);
  return *this;
}

py::object ClassBuilder::abstract_member(py::object function) {
  function.attr("__isabstractmethod__") = py::bool_(true);
  return function;
}

std::string ClassBuilder::mangled(const std::string& name) const {
  // Python mangles with the innermost class name: qualname "Schema.Config" and "__x" give
  // "_Config__x".
  return mangle(last_component(qualname_), name);
}

std::string mangle(const std::string& cls, const std::string& name) {
  // Leading underscores of the class name are dropped: "__Foo" and "__x" give "_Foo__x"; a name
  // made only of underscores gives "_" + name, so "___x".
  const auto start = cls.find_first_not_of('_');
  return "_" + (start == std::string::npos ? std::string() : cls.substr(start)) + name;
}

py::object ClassBuilder::wrap(const char* builtin, py::object function) {
  return py::module_::import("builtins").attr(builtin)(function);
}

py::object ClassBuilder::make_property(py::object getter, py::object setter) {
  return py::module_::import("builtins").attr("property")(getter, setter);
}

py::object ClassBuilder::build() {
  // With no bases the tuple is empty and new_class uses object.
  py::tuple bases(bases_.size());
  for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];

  py::dict keywords;
  // A null metaclass_ tests false, and new_class then takes the metaclass from the bases.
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
    // The __annotations__ entry is only set when fields were declared.
    if (!annotations_.empty()) {
      py::dict annotations;
      for (const auto& [name, annotation] : annotations_) annotations[py::str(name)] = annotation;
      set("__annotations__", annotations);
    }
    // Members go in after the module, qualname and annotations, in the order added, which is the
    // order an enum's members take.
    for (const auto& [name, value] : members_) set(name, value);
  };

  // The class is named by the last component; the __qualname__ set by fill keeps the dotted form.
  return import_attr("types", "new_class")(py::str(last_component(qualname_)), bases, keywords,
                                           py::cpp_function(fill));
}

}  // namespace orvane::binding
