// CoreMLInferencer.predict: a map of named inputs goes to the model as it is;
// a bare value is named after the model's only input. The model's own output
// map comes back unchanged. A fast builtin: pybind11's argument dispatch
// would cost more than everything else the call adds to the model's predict.
#include "binding/fast_function.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/coreml_inferencer/members.hpp"

namespace orvane::frameworks::coreml_inferencer {

namespace {

using binding::attribute;
using binding::interned;
using binding::steal;

// Names, interned once: lookups and keyword matches with them skip hashing.
struct Names {
  PyObject* self = interned("self");
  PyObject* x = interned("x");
  PyObject* model = interned("_model");
  PyObject* single_input_name = interned("_single_input_name");
  PyObject* predict = interned("predict");
};

constexpr auto names = &binding::interned_names<Names>;

// predict(self, x)
py::object predict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Names& n = names();
  PyObject* const parameters[] = {n.self, n.x};
  binding::FastArguments bound =
      binding::bind_fast_arguments("predict", parameters, 2, args, nargs, kwnames);
  if (!bound.extra_names.empty())
    binding::raise_unexpected_keyword("predict", bound.extra_names[0]);
  if (!bound.slots[0]) binding::raise_missing_argument("predict", "self");
  if (!bound.slots[1]) binding::raise_missing_argument("predict", "x");
  PyObject* self = bound.slots[0];
  py::object feed = py::reinterpret_borrow<py::object>(bound.slots[1]);
  if (!PyDict_Check(feed.ptr())) {
    py::object single_input_name = attribute(self, n.single_input_name);
    if (single_input_name.is_none()) {
      raise_builtin(PyExc_ValueError,
                    "CoreML prediction expects a dict with all inputs for multiple "
                    "input models");
    }
    py::object named = steal(PyDict_New());
    binding::set_item(named, single_input_name, feed);
    feed = named;
  }
  py::object model = attribute(self, n.model);
  return binding::call_method(model, n.predict, feed);
}

}  // namespace

py::object predict_function(const char* module) {
  return base_inferencer::predict_function<&predict>(
      module,
      "Predicts on a dict of named inputs, or on the value of a model's only input; returns the "
      "model's dict of outputs.",
      base_inferencer::PredictParameters::kXOnly);
}

}  // namespace orvane::frameworks::coreml_inferencer
