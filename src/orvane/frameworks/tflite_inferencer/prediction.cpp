// TFLiteInferencer.predict: writes the inputs into the interpreter, runs it
// once and reads every output, holding the instance's interpreter lock
// throughout: the interpreter keeps its tensors between those calls and is not
// safe to share, so calls from several threads take turns. The caller's arrays reach `set_tensor`
// unchanged (no copy, conversion or check of our own: the interpreter checks
// dtype and shape itself), tensor indices come from the lists cached at load,
// and the function is a fast builtin, so the call adds next to nothing to the
// interpreter's own work.
#include <mutex>
#include <string>

#include "binding/fast_function.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/tflite_inferencer/members.hpp"

namespace orvane::frameworks::tflite_inferencer {

namespace {

using binding::attribute;
using binding::interned;
using binding::steal;

// Attribute and key names, interned once: lookups with them skip hashing.
struct Names {
  PyObject* tflite_interpreter = interned("tflite_interpreter");
  PyObject* interpreter_lock = interned("_interpreter_lock");
  PyObject* input_ids = interned("_input_ids");
  PyObject* output_ids = interned("_output_ids");
  PyObject* input_details = interned("_input_details");
  PyObject* set_tensor = interned("set_tensor");
  PyObject* invoke = interned("invoke");
  PyObject* get_tensor = interned("get_tensor");
  PyObject* name = interned("name");
  PyObject* index = interned("index");
};

constexpr auto names = &binding::interned_names<Names>;

constexpr const char* kLockName = "orvane.tflite_interpreter_lock";

std::mutex& mutex_of(PyObject* lock) {
  void* mutex = PyCapsule_GetPointer(lock, kLockName);
  if (!mutex) throw py::error_already_set();
  return *static_cast<std::mutex*>(mutex);
}

// Holds the instance's interpreter lock. A thread that finds it taken waits
// without the GIL, so the holder, which needs the GIL for every interpreter
// call, can finish.
class InterpreterTurn {
 public:
  explicit InterpreterTurn(PyObject* self)
      : kept_(attribute(self, names().interpreter_lock)), mutex_(mutex_of(kept_.ptr())) {
    if (!mutex_.try_lock()) {
      py::gil_scoped_release released;
      mutex_.lock();
    }
  }
  ~InterpreterTurn() { mutex_.unlock(); }
  InterpreterTurn(const InterpreterTurn&) = delete;
  InterpreterTurn& operator=(const InterpreterTurn&) = delete;

 private:
  py::object kept_;
  std::mutex& mutex_;
};

void set_tensor(PyObject* interpreter, PyObject* index, PyObject* value) {
  binding::call_method(interpreter, names().set_tensor, index, value);
}

// Each array of `x` to the input at the same position; an `x` longer than the
// model's input list fails on the index lookup, before the extra array is
// written.
void write_positional(PyObject* self, PyObject* interpreter, PyObject* x) {
  py::object input_ids = attribute(self, names().input_ids);
  py::object arrays = steal(PyObject_GetIter(x));
  Py_ssize_t position = 0;
  while (PyObject* array = PyIter_Next(arrays.ptr())) {
    py::object held = steal(array);
    py::object index = steal(PySequence_GetItem(input_ids.ptr(), position++));
    set_tensor(interpreter, index.ptr(), array);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

// One input written from the keyword named after it. Any failure of the
// Exception family becomes a ValueError naming the tensor, with the failure
// as its cause.
void write_keyword_input(PyObject* self, PyObject* interpreter, PyObject* keywords,
                         Py_ssize_t position) {
  py::object index;
  py::object details;
  try {
    details = attribute(self, names().input_details);
    py::object detail = steal(PySequence_GetItem(details.ptr(), position));
    py::object name = steal(PyObject_GetItem(detail.ptr(), names().name));
    index = steal(PyObject_GetItem(detail.ptr(), names().index));
    PyObject* value = binding::dict_get(keywords, name);
    if (!value || value == Py_None) {
      raise_builtin(PyExc_RuntimeError,
                    "You have used explicit inputs by passing keyword arguments. The keyword "
                    "argument (input) '" +
                        py::str(name).cast<std::string>() + "' is missing.");
    }
    set_tensor(interpreter, index.ptr(), value);
  } catch (py::error_already_set& caught) {
    if (!caught.matches(PyExc_Exception)) throw;
    if (!index) {
      py::object input_ids = attribute(self, names().input_ids);
      index = steal(PySequence_GetItem(input_ids.ptr(), position));
    }
    if (!details) details = attribute(self, names().input_details);
    std::string message =
        "Failed to set the TFLite input with id=" + py::str(index).cast<std::string>() +
        ". Supported inputs are: " + py::str(details).cast<std::string>();
    binding::raise_from(PyExc_ValueError, message, caught.value());
  }
}

void write_keywords(PyObject* self, PyObject* interpreter, PyObject* keywords) {
  const Py_ssize_t count = PyObject_Length(attribute(self, names().input_ids).ptr());
  if (count < 0) throw py::error_already_set();
  for (Py_ssize_t position = 0; position < count; ++position) {
    write_keyword_input(self, interpreter, keywords, position);
  }
}

py::list read_outputs(PyObject* self, PyObject* interpreter) {
  py::object output_ids = attribute(self, names().output_ids);
  py::list outputs;
  py::object ids = steal(PyObject_GetIter(output_ids.ptr()));
  while (PyObject* index = PyIter_Next(ids.ptr())) {
    py::object held = steal(index);
    outputs.append(binding::call_method(interpreter, names().get_tensor, index));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return outputs;
}

// predict(self, x=None, **kwargs)
py::object predict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  base_inferencer::PredictArguments arguments =
      base_inferencer::bind_predict_arguments(args, nargs, kwnames);
  PyObject* self = arguments.self;
  PyObject* x = arguments.x;

  InterpreterTurn turn(self);
  py::object interpreter = attribute(self, names().tflite_interpreter);
  if (x != Py_None) {
    py::object inputs = py::reinterpret_borrow<py::object>(x);
    if (base_inferencer::is_ndarray(x)) {
      inputs = steal(PyList_New(1));
      PyList_SET_ITEM(inputs.ptr(), 0, Py_NewRef(x));
    }
    write_positional(self, interpreter.ptr(), inputs.ptr());
  } else {
    write_keywords(self, interpreter.ptr(), arguments.keywords.ptr());
  }
  binding::call_method(interpreter, names().invoke);
  return read_outputs(self, interpreter.ptr());
}

}  // namespace

py::object new_interpreter_lock() {
  return py::capsule(new std::mutex(), kLockName, [](PyObject* capsule) {
    delete static_cast<std::mutex*>(PyCapsule_GetPointer(capsule, kLockName));
  });
}

py::object predict_function() {
  return base_inferencer::predict_function<&predict>(
      kModule,
      "Runs the model once on `x` (an array, or one array per input) or on inputs given by name; "
      "returns the outputs in the model's order. Calls from several threads take turns on the one "
      "interpreter.");
}

}  // namespace orvane::frameworks::tflite_inferencer
