// Prediction of OpenVinoInferencer: one synchronous inference of the compiled
// model, and the benchmark run with the model's own batch size. `predict` is a
// fast builtin rather than a pybind11 function: the argument dispatch, the
// keyword dictionaries of the runtime call and the per-output name lookups
// would otherwise cost several microseconds per call, more than the runtime's
// own wrapper adds to a tiny model's inference.
#include <string>

#include "binding/fast_function.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/openvino_inferencer/members.hpp"

namespace orvane::frameworks::openvino_inferencer {

namespace {

using binding::attribute;
using binding::interned;
using binding::set_item;
using binding::steal;

// Attribute names, interned once: lookups with them skip hashing.
struct Names {
  PyObject* expected_input_shapes = interned("expected_input_shapes");
  PyObject* input_names = interned("input_names");
  PyObject* input_tensor_names = interned(kInputTensorNames);
  PyObject* output_names = interned(kOutputNames);
  PyObject* idle_requests = interned(kIdleRequests);
  PyObject* model = interned("model");
  PyObject* create_infer_request = interned("create_infer_request");
  PyObject* infer = interned("infer");
  PyObject* to_dict = interned("to_dict");
  PyObject* get_any_name = interned("get_any_name");
  PyObject* shape = interned("shape");
  // The keyword names of the request's infer: share_inputs, share_outputs.
  PyObject* sharing =
      steal(PyTuple_Pack(2, interned("share_inputs"), interned("share_outputs"))).release().ptr();
  PyObject* open_dimension = PyLong_FromLong(-1);
};

constexpr auto names = &binding::interned_names<Names>;

// An infer request runs one inference at a time, and the compiled model's
// built-in one is shared by every caller: threads predicting together would
// get each other's outputs or a "busy" error. Each call takes an idle request
// of the back-end's pool instead, or a new one when all are in use, and puts
// it back afterwards, also when the inference fails; the pool grows to the
// most calls ever made at once. Taking and returning are single list
// operations under the GIL. Reusing requests also costs less per call than
// the built-in request's wrapper.
class PooledRequest {
 public:
  explicit PooledRequest(PyObject* self) : idle_(attribute(self, names().idle_requests)) {
    if (!PyList_Check(idle_.ptr()))
      binding::raise_builtin(PyExc_TypeError, "the infer request pool is not a list");
    const Py_ssize_t size = PyList_GET_SIZE(idle_.ptr());
    if (size > 0) {
      request_ = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(idle_.ptr(), size - 1));
      if (PyList_SetSlice(idle_.ptr(), size - 1, size, nullptr) != 0) {
        throw py::error_already_set();
      }
    } else {
      py::object model = attribute(self, names().model);
      request_ = binding::call_method(model, names().create_infer_request);
    }
  }
  PooledRequest(const PooledRequest&) = delete;
  PooledRequest& operator=(const PooledRequest&) = delete;
  ~PooledRequest() {
    // A failure to grow the pool only loses the request; it must not replace
    // the error of a failed inference.
    py::error_scope pending;
    if (PyList_Append(idle_.ptr(), request_.ptr()) != 0) PyErr_Clear();
  }

  // The runtime's result mapping: each output port to a copy of its array
  // (the request's own buffers are reused by its next inference).
  py::object infer(PyObject* feed) const {
    PyObject* call[] = {request_.ptr(), feed, Py_True, Py_False};
    py::object results = binding::vectorcall_method(names().infer, call, 2, names().sharing);
    py::object by_port = binding::call_method(results, names().to_dict);
    if (!PyDict_Check(by_port.ptr()))
      binding::raise_builtin(PyExc_TypeError, "the inference result is not a dict");
    return by_port;
  }

 private:
  py::object idle_;
  py::object request_;
};

// The outputs by name, in the model's output order. The names were read from
// the compiled model at load; an output the model left unnamed is asked
// here, so its error comes from the runtime.
py::object outputs_by_name(PyObject* self, PyObject* by_port) {
  py::object output_names = attribute(self, names().output_names);
  py::object result = steal(PyDict_New());
  Py_ssize_t position = 0, index = 0;
  PyObject *port, *array;
  while (PyDict_Next(by_port, &position, &port, &array)) {
    py::object name;
    if (PyList_Check(output_names.ptr()) && index < PyList_GET_SIZE(output_names.ptr())) {
      name = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(output_names.ptr(), index));
    }
    if (!name || name.is_none()) {
      name = binding::call_method(port, names().get_any_name);
    }
    set_item(result, name, array);
    ++index;
  }
  return result;
}

bool equal(PyObject* a, PyObject* b) {
  const int same = PyObject_RichCompareBool(a, b, Py_EQ);
  if (same < 0) throw py::error_already_set();
  return same == 1;
}

// Every axis must match, the batch axis included; one the model leaves open
// (-1) accepts any size.
bool shape_matches(PyObject* expected, PyObject* received) {
  if (equal(expected, received)) return true;
  const Py_ssize_t size = PyObject_Length(expected);
  if (size < 0) throw py::error_already_set();
  if (size != PyTuple_GET_SIZE(received)) return false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    py::object want = steal(PySequence_GetItem(expected, i));
    if (equal(want.ptr(), names().open_dimension)) continue;
    if (!equal(want.ptr(), PyTuple_GET_ITEM(received, i))) return false;
  }
  return true;
}

// The feed of positional input `index`: its shape is checked against the one
// recorded at load, and the array itself goes under the input's name.
void add_positional_input(PyObject* feed, PyObject* shapes, PyObject* input_names, Py_ssize_t index,
                          PyObject* array) {
  py::object expected = steal(PySequence_GetItem(shapes, index));
  py::object received = attribute(array, names().shape);
  if (!PyTuple_Check(received.ptr())) received = steal(PySequence_Tuple(received.ptr()));
  if (!shape_matches(expected.ptr(), received.ptr())) {
    raise_builtin(PyExc_AssertionError,
                  "OpenVino's model expects input shape at index " + std::to_string(index) + ": " +
                      py::str(expected).cast<std::string>() +
                      ", received: " + py::str(received).cast<std::string>() + ".");
  }
  set_item(feed, steal(PySequence_GetItem(input_names, index)), array);
}

// An infer request keeps the tensor of each input from its last inference,
// and the zero-copy feed makes that tensor a view of the array an earlier
// caller passed, which may be freed by now. An inference therefore runs only
// when the call gives every input; `given(i)` tells whether input i was.
template <typename Given>
void refuse_missing_inputs(PyObject* input_names, Given given) {
  const Py_ssize_t count = PyList_GET_SIZE(input_names);
  Py_ssize_t index = 0;
  while (index < count && given(index)) ++index;
  if (index == count) return;
  std::string all, missing;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const std::string name = py::str(PyList_GET_ITEM(input_names, i)).cast<std::string>();
    all += (i > 0 ? ", " : "") + name;
    if (i >= index && !given(i)) missing += (missing.empty() ? "" : ", ") + name;
  }
  raise_builtin(PyExc_ValueError, "The model takes " + std::to_string(count) +
                                      (count == 1 ? " input (" : " inputs (") + all +
                                      "); not given: " + missing);
}

py::object input_names_of(PyObject* self) {
  py::object input_names = attribute(self, names().input_names);
  if (!PyList_Check(input_names.ptr()))
    raise_builtin(PyExc_TypeError, "the model's input names are not a list");
  return input_names;
}

// Inputs by name: an input is given under any of its tensor names.
void refuse_missing_keywords(PyObject* self, PyObject* keywords) {
  py::object tensor_names = attribute(self, names().input_tensor_names);
  if (!PyList_Check(tensor_names.ptr()))
    raise_builtin(PyExc_TypeError, "the model's input tensor names are not a list");
  refuse_missing_inputs(input_names_of(self).ptr(), [&](Py_ssize_t i) {
    if (i >= PyList_GET_SIZE(tensor_names.ptr())) return false;
    PyObject* aliases = PyList_GET_ITEM(tensor_names.ptr(), i);
    if (!PyTuple_Check(aliases)) return false;
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(aliases); ++j) {
      const int found = PyDict_Contains(keywords, PyTuple_GET_ITEM(aliases, j));
      if (found < 0) throw py::error_already_set();
      if (found == 1) return true;
    }
    return false;
  });
}

// x as the feed: one array is the first input, anything else is walked as
// one array per input in the model's order. All shapes are checked, and a
// missing input refused, before anything runs.
py::object feed_from_x(PyObject* self, PyObject* x) {
  py::object shapes = attribute(self, names().expected_input_shapes);
  py::object input_names = input_names_of(self);
  py::object feed = steal(PyDict_New());
  Py_ssize_t given = 0;
  if (base_inferencer::is_ndarray(x)) {
    add_positional_input(feed.ptr(), shapes.ptr(), input_names.ptr(), given++, x);
  } else {
    py::object arrays = steal(PyObject_GetIter(x));
    while (PyObject* next = PyIter_Next(arrays.ptr())) {
      py::object array = steal(next);
      add_positional_input(feed.ptr(), shapes.ptr(), input_names.ptr(), given++, array.ptr());
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  refuse_missing_inputs(input_names.ptr(), [given](Py_ssize_t i) { return i < given; });
  return feed;
}

// predict(self, x=None, **kwargs): named inputs go to the runtime as they are
// and give the outputs by name; x gives the list of outputs.
py::object predict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  base_inferencer::PredictArguments arguments =
      base_inferencer::bind_predict_arguments(args, nargs, kwnames);
  PyObject* self = arguments.self;
  if (arguments.x == Py_None) {
    refuse_missing_keywords(self, arguments.keywords.ptr());
    PooledRequest request(self);
    return outputs_by_name(self, request.infer(arguments.keywords.ptr()).ptr());
  }
  py::object feed = feed_from_x(self, arguments.x);
  PooledRequest request(self);
  return steal(PyDict_Values(request.infer(feed.ptr()).ptr()));
}

}  // namespace

py::object predict_function(const char* module) {
  return base_inferencer::predict_function<&predict>(module);
}

py::object benchmark(py::object self, py::object batch_size, py::object input_dimensions,
                     py::object duration_sec, py::object repetitions, py::object warmup_calls,
                     py::object include_io, py::object /*dtype: the model's own dtype is used*/,
                     py::kwargs kwargs) {
  if (batch_size.is_none() && py::bool_(self.attr("expected_input_shapes"))) {
    batch_size = self.attr("fetch_model_batch_size")();
  }
  if (input_dimensions.is_none()) input_dimensions = self.attr("input_dims");
  using namespace py::literals;
  return this_module.global("BaseInferencer")
      .attr("benchmark")(self, "batch_size"_a = batch_size, "input_dimensions"_a = input_dimensions,
                         "repetitions"_a = repetitions, "duration_sec"_a = duration_sec,
                         "warmup_calls"_a = warmup_calls, "include_io"_a = include_io, **kwargs);
}

}  // namespace orvane::frameworks::openvino_inferencer
