// Memory figures of the GPU (GPUtil) and of Jetson boards (jtop), asked for by
// a small fixed vocabulary ("used", "total", ...) that each class's ATTR_MAP
// translates into the library's own field names.
#include "binding/class_builder.hpp"
#include "orvane/common/utils/members.hpp"

namespace orvane::common::utils {

namespace {

py::dict attribute_map(std::initializer_list<std::pair<const char*, const char*>> entries) {
  py::dict map;
  for (const auto& [attribute, field] : entries) map[attribute] = field;
  return map;
}

py::object translate(const char* reader, py::object attr) {
  return this_module.global("safe_lookup")(this_module.global(reader).attr("ATTR_MAP"), attr);
}

py::object jetson_memory(py::object attr) {
  py::object key = translate("jtopWrapper", attr);
  py::object client = this_module.global("jtop").attr("jtop")();
  client.attr("start")();
  py::object value;
  try {
    py::object figure = client.attr("ram")[key];
    value = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(figure.ptr(), py::float_(1024.0).ptr()));
    if (!value) throw py::error_already_set();
  } catch (py::error_already_set&) {
    // The client is released on the failing path too; its own failure to
    // close must not hide the reading's error.
    try {
      client.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  client.attr("close")();
  return value;
}

}  // namespace

void define_memory_readers(py::module_& m) {
  m.attr("GPUtilWrapper") =
      ClassBuilder(kModule, "GPUtilWrapper")
          .attr("ATTR_MAP", attribute_map({{"used", "memoryUsed"},
                                           {"free", "memoryFree"},
                                           {"util", "memoryUtil"},
                                           {"total", "memoryTotal"}}))
          .static_method(
              "getGPUs", [] { return this_module.global("GPUtil").attr("getGPUs")(); },
              py::doc("The GPUs GPUtil lists."))
          .static_method(
              "get_memory",
              [](py::object gpu, py::object attr) {
                return gpu.attr(translate("GPUtilWrapper", attr));
              },
              py::arg("gpu"), py::arg("attr") = "used",
              py::doc("One memory figure of `gpu` (\"used\", \"total\", ...)."))
          .build();

  m.attr("jtopWrapper") =
      ClassBuilder(kModule, "jtopWrapper")
          .attr("ATTR_MAP",
                attribute_map(
                    {{"used", "use"}, {"shared", "shared"}, {"unit", "unit"}, {"total", "tot"}}))
          .static_method("get_memory", &jetson_memory, py::arg("attr") = "used",
                         py::doc("One memory figure of the Jetson board (\"used\", \"total\", "
                                 "...)."))
          .build();
}

}  // namespace orvane::common::utils
