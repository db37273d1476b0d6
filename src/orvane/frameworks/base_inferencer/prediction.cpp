// The prediction entry points, the timer for timed predictions and the
// framework identity that every back-end supplies.
#include "binding/class_builder.hpp"
#include "orvane/frameworks/base_inferencer/members.hpp"

namespace orvane::frameworks::base_inferencer {

using binding::raise_builtin;

// The module-level get_timer is read at call time, so a reassigned one is used; it is given the
// instance's inference_hardware.
py::object get_timer(py::object self) {
  return this_module.global("get_timer")(self.attr("inference_hardware"));
}

// Calling the instance forwards x and every keyword to predict through lookup, so a back-end's
// predict is the one run.
py::object call(py::object self, py::object x, py::kwargs kwargs) {
  return self.attr("predict")(x, **kwargs);
}

py::object predict_async(py::object, py::object, py::kwargs) {
  raise_builtin(PyExc_NotImplementedError,
                "Asynchronous prediction is not supported for this model's framework");
}

// Each back-end must override predict; the base only raises a bare NotImplementedError.
py::object predict(py::object, py::object, py::kwargs) {
  raise_builtin(PyExc_NotImplementedError);
}

// Raises the module's ForwardPassNotImplemented exception, with no message.
py::object forward_pass(py::object, py::object, py::kwargs) {
  this_module.raise_without_message("ForwardPassNotImplemented");
}

// framework_type and framework_version have no default; each back-end supplies them.
py::object framework_type(py::object) {
  raise_builtin(PyExc_NotImplementedError);
}

py::object framework_version(py::object) {
  raise_builtin(PyExc_NotImplementedError);
}

}  // namespace orvane::frameworks::base_inferencer
