// safe_lookup: a map lookup whose failure lists the accepted keys; and
// cached_property: a property computed once per object and kept on it.
#include "binding/class_builder.hpp"
#include "orvane/common/utils/members.hpp"

namespace orvane::common::utils {

namespace {

py::object safe_lookup(py::object d, py::object k) {
  py::object value = d.attr("get")(k, py::none());
  if (!value.is_none()) return value;
  py::str message = py::str("Keyword '{}' did not correspond to possible keys: {}")
                        .format(k, py::list(d.attr("keys")()));
  this_module.raise("MappingKeyError", message);
}

// The value lives in the object's own __dict__ under the property's name, so
// once it is there attribute lookup finds it before this (non-data)
// descriptor, and the computing operation is not called again.
py::object read_cached(py::object self, py::object obj, py::object) {
  if (obj.is_none()) return self;
  py::object name = self.attr("_attr_name");
  py::dict slots = obj.attr("__dict__");
  if (slots.contains(name)) return slots[name];
  py::object value = self.attr("_method")(obj);
  slots[name] = value;
  return value;
}

}  // namespace

void define_lookup_utilities(py::module_& m) {
  binding::define_function(m, "safe_lookup", &safe_lookup, py::arg("d"), py::arg("k"),
                           py::doc("d[k], or MappingKeyError listing the accepted keys."));
  m.attr("cached_property") =
      ClassBuilder(kModule, "cached_property")
          .doc("A read-only property computed at the first read and stored on the object.")
          .method(
              "__init__",
              [](py::object self, py::object method) {
                self.attr("_attr_name") = method.attr("__name__");
                self.attr("_method") = method;
              },
              py::arg("method"), py::doc("A cached property computed by `method`."))
          .method("__get__", &read_cached, py::arg("obj"), py::arg("owner") = py::none())
          .build();
}

}  // namespace orvane::common::utils
