// KerasInferencer.predict: the caller's whole input runs as one batch through
// the model's predict_on_batch. The model's own predict would build a data
// pipeline on every call and split the input into batches of 32, which costs
// about 0.1 s per call however small the model; the outputs are the same. A
// single output comes back as one array per sample; several outputs as one
// array per output, in the model's output order. predict is a fast builtin,
// so the call adds next to nothing to the model's own work.
#include "binding/fast_function.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/keras_inferencer/members.hpp"

namespace orvane::frameworks::keras_inferencer {

namespace {

using binding::attribute;
using binding::interned;
using binding::steal;

// Attribute names, interned once: lookups with them skip hashing.
struct Names {
  PyObject* model = interned("model");
  PyObject* predict = interned("predict");
  PyObject* predict_on_batch = interned("predict_on_batch");
};

constexpr auto names = &binding::interned_names<Names>;

// predict(self, x=None, **kwargs)
py::object predict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  base_inferencer::PredictArguments arguments =
      base_inferencer::bind_predict_arguments(args, nargs, kwnames);
  if (arguments.x == Py_None) {
    // Named inputs reach the model as one mapping, through the instance's own
    // predict.
    py::object own = attribute(arguments.self, names().predict);
    return steal(PyObject_CallOneArg(own.ptr(), arguments.keywords.ptr()));
  }
  py::object model = attribute(arguments.self, names().model);
  py::object result = binding::call_method(model, names().predict_on_batch, arguments.x);
  return steal(PySequence_List(result.ptr()));
}

}  // namespace

py::object predict_function() {
  return base_inferencer::predict_function<&predict>(
      kModule, "Runs the model on numpy inputs as one batch; returns a list of arrays.");
}

}  // namespace orvane::frameworks::keras_inferencer
