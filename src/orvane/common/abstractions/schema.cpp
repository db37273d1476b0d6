// Schema: the base of every validated record (pydantic's version-1 BaseModel).
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"

namespace orvane::common::abstractions {

namespace py = pybind11;
using orvane::binding::ClassBuilder;

ORVANE_MODULE("orvane.common.abstractions.schema", m) {
  const std::string module = "orvane.common.abstractions.schema";
  // Lets records declare fields of classes pydantic has no rule for (NumPy
  // dtypes and arrays, CUDA streams and allocations, framework tensors).
  py::object config = ClassBuilder(module, "Schema.Config")
                          .attr("arbitrary_types_allowed", py::bool_(true))
                          .build();
  m.attr("Schema") = ClassBuilder(module, "Schema")
                         .base(orvane::binding::import_attr("pydantic", "BaseModel"))
                         .attr("Config", config)
                         .build();
}

}  // namespace orvane::common::abstractions
