// KerasInferencer.predict: the model's own predict with the framework's
// defaults, except for the progress bar: current Keras draws one on every
// call by default, which would flood the console and slow every benchmark, so
// it is turned off as earlier releases had it. A single output comes back as
// one array per sample; several outputs as one array per output, in the
// model's output order.
#include "binding/raising.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/keras_inferencer/members.hpp"

namespace orvane::frameworks::keras_inferencer {

py::object predict(py::object self, py::object x, py::kwargs kwargs) {
  if (x.is_none()) {
    // Named inputs reach the model as one mapping, through the instance's own
    // predict.
    return self.attr("predict")(py::dict(kwargs));
  }
  if (py::len(kwargs) > 0)
    binding::raise_builtin(PyExc_ValueError, base_inferencer::kEitherXOrKeywords);
  py::object result = self.attr("model").attr("predict")(x, py::arg("verbose") = 0);
  PyObject* items = PySequence_List(result.ptr());
  if (!items) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(items);
}

}  // namespace orvane::frameworks::keras_inferencer
