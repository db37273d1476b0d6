// TorchInferenceEngine.predict: one forward pass without gradient recording.
// Numpy inputs reach the module through torch.from_numpy and outputs come
// back through Tensor.numpy(), so on the CPU neither side is copied. It is a
// fast builtin: pybind11's argument dispatch would cost more than everything
// else the call adds to the module's own forward pass.
#include <string>
#include <vector>

#include "binding/fast_function.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/engines/torch_inference_engine/members.hpp"

namespace orvane::frameworks::engines::torch_inference_engine {

namespace {

constexpr const char* kNoInputs = "Please specify the keyword arguments or \"x\" for inference";

using binding::attribute;
using binding::call_method;
using binding::interned;
using binding::raise_builtin;
using binding::steal;

// Attribute names, interned once: lookups with them skip hashing.
struct Names {
  PyObject* model = interned("model");
  PyObject* device = interned("device");
  PyObject* to = interned("to");
  PyObject* detach = interned("detach");
  PyObject* cpu = interned("cpu");
  PyObject* numpy = interned("numpy");
  PyObject* from_numpy = interned("from_numpy");
  PyObject* ndarray = interned("ndarray");
  PyObject* tensor = interned("Tensor");
  PyObject* is_grad_enabled = interned("is_grad_enabled");
  PyObject* native = interned("_C");
  PyObject* set_grad_enabled = interned("_set_grad_enabled");
  PyObject* cpu_text = interned("cpu");
};

constexpr auto names = &binding::interned_names<Names>;

bool is_instance(PyObject* object, PyObject* type) {
  const int result = PyObject_IsInstance(object, type);
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// Gradient recording off for one scope, as torch.no_grad() switches it (the
// setting is per thread), and back to what it was when the scope ends, also
// when the forward pass raises.
class GradientsOff {
 public:
  explicit GradientsOff(PyObject* torch)
      : set_(attribute(attribute(torch, names().native).ptr(), names().set_grad_enabled)),
        previous_(steal(PyObject_CallNoArgs(attribute(torch, names().is_grad_enabled).ptr()))) {
    steal(PyObject_CallOneArg(set_.ptr(), Py_False));
  }
  ~GradientsOff() {
    py::error_scope pending;
    PyObject* done = PyObject_CallOneArg(set_.ptr(), previous_.ptr());
    if (done) {
      Py_DECREF(done);
    } else {
      PyErr_WriteUnraisable(set_.ptr());
    }
  }
  GradientsOff(const GradientsOff&) = delete;
  GradientsOff& operator=(const GradientsOff&) = delete;

 private:
  py::object set_;
  py::object previous_;
};

// The inputs of x on the engine's device, in order: arrays become tensors
// sharing their memory, tensors pass as they are. A list holds several
// inputs; anything else is one input.
std::vector<py::object> device_inputs(PyObject* torch, PyObject* x, PyObject* device) {
  std::vector<py::object> items;
  if (PyList_Check(x)) {
    const Py_ssize_t count = PyList_GET_SIZE(x);
    if (count == 0) raise_builtin(PyExc_IndexError, "list index out of range");
    items.reserve(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
      items.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(x, i)));
    }
  } else {
    items.push_back(py::reinterpret_borrow<py::object>(x));
  }
  py::object ndarray = attribute(this_module.global("np").ptr(), names().ndarray);
  py::object tensor_type = attribute(torch, names().tensor);
  py::object from_numpy = attribute(torch, names().from_numpy);
  // A tensor made from an array is on the CPU already.
  const bool on_cpu = PyUnicode_Check(device) && PyUnicode_Compare(device, names().cpu_text) == 0;

  std::vector<py::object> inputs;
  inputs.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = items[i].ptr();
    if (is_instance(item, ndarray.ptr())) {
      py::object converted = steal(PyObject_CallOneArg(from_numpy.ptr(), item));
      inputs.push_back(on_cpu ? converted : call_method(converted.ptr(), names().to, device));
    } else if (i == 0 || is_instance(item, tensor_type.ptr())) {
      // A first input of another kind is taken for a tensor and fails at its
      // move to the device; later ones are refused by name below.
      inputs.push_back(call_method(item, names().to, device));
    } else {
      raise_builtin(PyExc_TypeError,
                    "predict() takes numpy arrays or torch tensors as inputs, "
                    "but input " +
                        std::to_string(i) + " is of type " + Py_TYPE(item)->tp_name);
    }
  }
  return inputs;
}

py::object host_array(PyObject* tensor) {
  py::object detached = call_method(tensor, names().detach);
  py::object on_host = call_method(detached.ptr(), names().cpu);
  return call_method(on_host.ptr(), names().numpy);
}

// A tensor as its host array; a (nested) list or tuple of them as a list.
py::object host_value(PyObject* value) {
  if (!PyList_Check(value) && !PyTuple_Check(value)) return host_array(value);
  py::object sequence = steal(PySequence_Fast(value, "output is not a sequence"));
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.ptr());
  py::object converted = steal(PyList_New(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(sequence.ptr(), i);
    PyList_SET_ITEM(converted.ptr(), i, host_value(item).release().ptr());
  }
  return converted;
}

// predict(self, x=None, **kwargs)
py::object predict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  base_inferencer::PredictArguments arguments =
      base_inferencer::bind_predict_arguments(args, nargs, kwnames);
  PyObject* x = arguments.x;
  const bool keyword_inputs = !arguments.keywords.empty();
  if (x == Py_None && !keyword_inputs) raise_builtin(PyExc_ValueError, kNoInputs);

  py::object torch = this_module.global("torch");
  py::object model = attribute(arguments.self, names().model);
  GradientsOff no_grad(torch.ptr());
  py::object prediction;
  if (x != Py_None) {
    py::object device = attribute(arguments.self, names().device);
    std::vector<py::object> inputs = device_inputs(torch.ptr(), x, device.ptr());
    // call[0] is room for the callee's own use (PY_VECTORCALL_ARGUMENTS_OFFSET).
    std::vector<PyObject*> call(inputs.size() + 1, nullptr);
    for (size_t i = 0; i < inputs.size(); ++i) call[i + 1] = inputs[i].ptr();
    prediction = binding::vectorcall_with_free_slot(model, call.data() + 1, inputs.size());
  } else {
    py::object no_positional = steal(PyTuple_New(0));
    prediction = steal(PyObject_Call(model.ptr(), no_positional.ptr(), arguments.keywords.ptr()));
  }
  if (PyList_Check(prediction.ptr()) || PyTuple_Check(prediction.ptr())) {
    return host_value(prediction.ptr());
  }
  py::object outputs = steal(PyList_New(1));
  PyList_SET_ITEM(outputs.ptr(), 0, host_array(prediction.ptr()).release().ptr());
  return outputs;
}

}  // namespace

py::object predict_function() {
  return base_inferencer::predict_function<&predict>(
      kModule,
      "Run the model on `x` (an array or tensor, or a list of them) or on keyword inputs; "
      "returns its outputs as a list of numpy arrays.");
}

}  // namespace orvane::frameworks::engines::torch_inference_engine
