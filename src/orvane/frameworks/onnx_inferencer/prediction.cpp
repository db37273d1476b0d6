// OnnxInferencer.predict: one session run. The feed holds the caller's own
// objects (nothing is copied or converted), and the function is a fast
// builtin rather than a pybind11 function, whose argument dispatch would cost
// as much again as everything else the call adds to InferenceSession.run.
#include "binding/fast_function.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/onnx_inferencer/members.hpp"

namespace orvane::frameworks::onnx_inferencer {

namespace {

using binding::attribute;
using binding::interned;
using binding::set_item;
using binding::steal;

// Attribute names, interned once: lookups with them skip hashing.
struct Names {
  PyObject* sess = interned("sess");
  PyObject* run = interned("run");
  PyObject* inputs_specifications = interned("inputs_specifications");
  PyObject* inputs_count = interned("inputs_count");
  PyObject* name = interned("name");
};

constexpr auto names = &binding::interned_names<Names>;

// The name of input `index`, read from the session's input descriptions.
py::object input_name(PyObject* specifications, Py_ssize_t index) {
  py::object tensor = steal(PySequence_GetItem(specifications, index));
  return attribute(tensor, names().name);
}

// x as the feed: a list gives its first `inputs_count` items to the inputs
// in order, anything else goes whole to the first input.
py::object feed_from_x(PyObject* self, PyObject* x) {
  py::object feed = steal(PyDict_New());
  if (PyList_Check(x)) {
    const Py_ssize_t count = py::cast<Py_ssize_t>(attribute(self, names().inputs_count));
    py::object specifications = attribute(self, names().inputs_specifications);
    for (Py_ssize_t i = 0; i < count; ++i) {
      py::object value = steal(PySequence_GetItem(x, i));
      set_item(feed, input_name(specifications.ptr(), i), value);
    }
  } else {
    py::object specifications = attribute(self, names().inputs_specifications);
    set_item(feed, input_name(specifications.ptr(), 0), x);
  }
  return feed;
}

// predict(self, x=None, **kwargs)
py::object predict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  base_inferencer::PredictArguments arguments =
      base_inferencer::bind_predict_arguments(args, nargs, kwnames);
  PyObject* self = arguments.self;
  py::object feed = arguments.keywords;
  if (arguments.x != Py_None) feed = feed_from_x(self, arguments.x);
  py::object session = attribute(self, names().sess);
  return binding::call_method(session, names().run, Py_None, feed);
}

}  // namespace

py::object predict_function(const char* module) {
  return base_inferencer::predict_function<&predict>(module);
}

}  // namespace orvane::frameworks::onnx_inferencer
