// CoreMLInferencer.predict: a map of named inputs goes to the model as it is;
// a bare value is named after the model's only input. The model's own output
// map comes back unchanged.
#include "orvane/frameworks/coreml_inferencer/members.hpp"

namespace orvane::frameworks::coreml_inferencer {

py::object predict(py::object self, py::object x) {
  if (!PyDict_Check(x.ptr())) {
    py::object single_input_name = self.attr("_single_input_name");
    if (single_input_name.is_none()) {
      raise_builtin(PyExc_ValueError,
                    "CoreML prediction expects a dict with all inputs for multiple "
                    "input models");
    }
    py::dict named;
    named[single_input_name] = x;
    x = named;
  }
  return self.attr("_model").attr("predict")(x);
}

}  // namespace orvane::frameworks::coreml_inferencer
