// Shared shape of the text-valued enumerations (FrameworkType,
// InferenceHardware): bases (str, Enum), members in order, and from_string.
#pragma once

#include <utility>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/python_calls.hpp"

namespace orvane::common::enums {

using binding::builtin;
using binding::ClassBuilder;
using binding::import_attr;
namespace py = pybind11;

inline py::object build_text_enum(const char* module, const char* name, const char* doc,
                                  const std::vector<std::pair<const char*, const char*>>& members,
                                  const char* from_string_parameter) {
  ClassBuilder builder(module, name);
  builder.base(builtin("str")).base(import_attr("enum", "Enum")).doc(doc);
  for (const auto& [member, value] : members) builder.attr(member, py::str(value));
  // Case is ignored, nothing else: lower-case (an AttributeError for values
  // that cannot be lower-cased), then look the text up by value.
  std::string module_name = module, class_name = name;
  builder.static_method(
      "from_string",
      [module_name, class_name](py::object text) {
        py::object lowered = text.attr("lower")();
        return py::module_::import(module_name.c_str()).attr(class_name.c_str())(lowered);
      },
      py::arg(from_string_parameter), py::doc("The member whose value is the text, case ignored."));
  return builder.build();
}

}  // namespace orvane::common::enums
