// KerasInferencer.predict: the caller's whole input runs as one batch through
// the model's predict_on_batch. The model's own predict would build a data
// pipeline on every call and split the input into batches of 32, which costs
// about 0.1 s per call however small the model; the outputs are the same. A
// single output comes back as one array per sample; several outputs (a list,
// or a dict by output name) as one array per output, in the model's output
// order. A model with one input gets the array of a one-item list of inputs
// (the benchmark's form) itself: Keras warns about a list where the model
// declared a single input. predict is a fast builtin, so the call adds next
// to nothing to the model's own work.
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
  PyObject* inputs = interned("inputs");
  PyObject* predict = interned("predict");
  PyObject* predict_on_batch = interned("predict_on_batch");
};

constexpr auto names = &binding::interned_names<Names>;

// x as the model takes it: the item of a one-item list or tuple when the
// model has one input, else x itself.
py::object model_input(py::handle model, PyObject* x) {
  py::object given = py::reinterpret_borrow<py::object>(x);
  if (!(PyList_Check(x) || PyTuple_Check(x)) || PySequence_Fast_GET_SIZE(x) != 1) return given;
  if (py::len(attribute(model, names().inputs)) != 1) return given;
  return py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(x, 0));
}

// The arrays of the model's result, one list item per top-level item; a dict
// by output name gives its arrays in the model's output order, which is the
// order Keras flattens the dict's structure in to list the model's outputs.
py::object output_list(py::object result) {
  if (PyDict_Check(result.ptr())) {
    return this_module.global("tf").attr("keras").attr("tree").attr("flatten")(result);
  }
  return steal(PySequence_List(result.ptr()));
}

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
  return output_list(
      binding::call_method(model, names().predict_on_batch, model_input(model, arguments.x)));
}

}  // namespace

py::object predict_function() {
  return base_inferencer::predict_function<&predict>(
      kModule, "Runs the model on numpy inputs as one batch; returns a list of arrays.");
}

}  // namespace orvane::frameworks::keras_inferencer
