// TensorMetadata: name, element type and shape of one model input or output.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"

namespace orvane::common::data_classes {

namespace py = pybind11;
using orvane::binding::builtin;
using orvane::binding::import_attr;
using orvane::binding::typing_of;

ORVANE_MODULE("orvane.common.data_classes.tensor_metadata", m) {
  py::object schema = import_attr("orvane.common.abstractions.schema", "Schema");
  py::object dtype = import_attr("numpy", "dtype");
  py::object builtin_type = builtin("type");
  // Shape entries may be int or str, and Tuple[item, ...] accepts a tuple of any length, including
  // an empty one.
  py::object shape_item = typing_of("Union", py::make_tuple(builtin("int"), builtin("str")));
  // None of the three fields has a default, so each must be given; datatype accepts a NumPy dtype
  // or a type object.
  m.attr("TensorMetadata") =
      orvane::binding::ClassBuilder("orvane.common.data_classes.tensor_metadata", "TensorMetadata")
          .base(schema)
          .field("name", builtin("str"))
          .field("datatype", typing_of("Union", py::make_tuple(dtype, builtin_type)))
          .field("shape", typing_of("Tuple", py::make_tuple(shape_item, py::ellipsis())))
          .build();
}

}  // namespace orvane::common::data_classes
