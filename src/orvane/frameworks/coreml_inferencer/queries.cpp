// The numpy element type of each Core ML model input, read from the model
// description's multi-array data-type codes.
#include <string>

#include "orvane/frameworks/coreml_inferencer/members.hpp"

namespace orvane::frameworks::coreml_inferencer {

namespace {

// ArrayFeatureType.ArrayDataType codes: 0x10000 marks the floating-point
// kinds, 0x20000 the integer kind, the low bits give the width.
struct InputType {
  long code;
  const char* numpy_type;
};
constexpr InputType kInputTypes[] = {
    {0x10020, "float32"},
    {0x10040, "double"},
    {0x20020, "int32"},
};

const char* numpy_type_of(long code) {
  for (const InputType& type : kInputTypes) {
    if (type.code == code) return type.numpy_type;
  }
  return nullptr;
}

}  // namespace

// A list with one numpy type per input, in the model's input order; None, after
// a warning on the package logger, at the first input of another type.
py::object model_input_dtype(py::object self) {
  py::object numpy = py::module_::import("numpy");
  py::list dtypes;
  py::object inputs = self.attr("_model").attr("get_spec")().attr("description").attr("input");
  for (py::handle input : inputs) {
    py::object code = input.attr("type").attr("multiArrayType").attr("dataType");
    const char* numpy_type = numpy_type_of(code.cast<long>());
    if (!numpy_type) {
      this_module.global("orvane_logger")
          .attr("warning")(py::str("Failed to determine input's {} data type for value: {}")
                               .format(input.attr("name"), code));
      return py::none();
    }
    dtypes.append(numpy.attr(numpy_type));
  }
  return dtypes;
}

}  // namespace orvane::frameworks::coreml_inferencer
