// Construction, loading and device placement of TorchInferenceEngine, the
// load check and the release of the model.
#include <string>

#include "binding/class_builder.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/engines/torch_inference_engine/members.hpp"

namespace orvane::frameworks::torch_engine {

namespace {

constexpr const char* kLoadFailed = "Torch raised an error while loading the model: ";

PyObject* g_globals = nullptr;

bool truthy(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// The number of inputs that input discovery reads from the model. A bare
// tuple is the shape of one input (the base wraps it into a one-item list).
py::int_ input_count(const py::object& input_dims) {
  if (py::isinstance<py::tuple>(input_dims) || !truthy(input_dims)) return py::int_(1);
  return py::int_(py::len(input_dims));
}

// The model a checkpoint stands for: a module class is instantiated, a module
// object used as it is, anything else read by the back-end's hook.
py::object model_of(const py::object& self, const py::object& checkpoint) {
  py::object module_class = global("torch").attr("nn").attr("Module");
  if (PyType_Check(checkpoint.ptr())) {
    const int derived = PyObject_IsSubclass(checkpoint.ptr(), module_class.ptr());
    if (derived < 0) throw py::error_already_set();
    if (derived) return checkpoint();
  }
  if (py::isinstance(checkpoint, module_class)) return checkpoint;
  return self.attr("load_torch_model")(self.attr("_checkpoint_file"));
}

// Load failures as the package's errors, the caught error as their cause.
// Errors outside Exception (an interrupt, an exit request) pass unchanged.
[[noreturn]] void raise_load_error(py::error_already_set& caught) {
  const py::object cause = caught.value();
  const char* mapped = caught.matches(PyExc_RuntimeError) ? "ModelFrameworkRuntimeError"
                       : caught.matches(PyExc_ValueError) ? "ModelValueError"
                                                          : nullptr;
  if (mapped) {
    binding::raise_from(global(mapped), py::str(kLoadFailed) + py::str(cause), cause);
  }
  if (caught.matches(PyExc_Exception)) {
    binding::raise_instance(global("OrvaneError")(), cause, cause);
  }
  throw;
}

}  // namespace

void remember_globals(py::dict globals) {
  Py_XDECREF(g_globals);
  g_globals = globals.release().ptr();
}

// The module in sys.modules when it is there (a module executed again
// replaces the earlier one there), else the namespace kept at execution.
py::object global(const char* name) {
  PyObject* module = PyImport_GetModule(py::str(kModuleName).ptr());
  if (module) {
    py::object found = py::reinterpret_steal<py::object>(module);
    return found.attr(name);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  PyObject* value = PyDict_GetItemString(g_globals, name);
  if (!value) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

void init(py::object self, py::object checkpoint_file, py::object inference_hardware,
          py::object input_dims, py::object static_batch_size, py::object logging_verbosity) {
  self.attr("device") = py::none();
  self.attr("model") = py::none();
  self.attr("_num_inputs") = input_count(input_dims);
  global("BaseInferencer")
      .attr("__init__")(self, py::arg("checkpoint_file") = checkpoint_file,
                        py::arg("inference_hardware") = inference_hardware,
                        py::arg("input_dims") = input_dims,
                        py::arg("static_batch_size") = static_batch_size,
                        py::arg("logging_verbosity") = logging_verbosity);
}

void assert_loaded_successfully(py::object self) {
  self.attr("_assert_checkpoint_component")(self.attr("device"),
                                            "The device did not initialize successfully.");
  self.attr("_assert_checkpoint_component")(self.attr("model"),
                                            "The model did not initialize/eval successfully.");
}

void load_model(py::object self) {
  py::object hardware = global("InferenceHardware");
  const bool on_gpu = self.attr("inference_hardware").equal(hardware.attr("GPU"));
  self.attr("device") = on_gpu ? py::str("cuda") : py::str(hardware.attr("CPU").attr("value"));
  try {
    self.attr("model") = model_of(self, self.attr("checkpoint_file"));
    py::object model = self.attr("model");
    model.attr("to")(self.attr("device"));
    model.attr("eval")();
  } catch (py::error_already_set& caught) {
    raise_load_error(caught);
  }
}

void set_device(py::object self, py::object new_device) {
  self.attr("device") = new_device;
  self.attr("model").attr("to")(self.attr("device"));
}

void dispose_all_resources(py::object self) {
  self.attr("_delete_instance_resource")("device");
  self.attr("_delete_instance_resource")("model");
}

}  // namespace orvane::frameworks::torch_engine
