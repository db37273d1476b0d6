// Construction in one fixed order for every back-end, the load checks, and the
// release of framework objects from the finaliser.
#include "binding/class_builder.hpp"
#include "binding/python_calls.hpp"
#include "orvane/common/frameworks_table.hpp"
#include "orvane/frameworks/base_inferencer/members.hpp"

namespace orvane::frameworks::base_inferencer {

using binding::builtin;
using binding::raise_builtin;

namespace {

// The warning places the formatted checkpoint_file between this text and kDimensionsAtBenchmark.
constexpr const char* kDimensionsNotFetched =
    "The input dimensions for the model were not specified, and they could not be fetched "
    "automatically from ";
constexpr const char* kDimensionsAtBenchmark =
    ". Please specify the input dimensions upon benchmark() call.";

// hasattr() as the interpreter does it: only an AttributeError means "absent".
bool has_attribute(py::handle object, py::handle name) {
  // A property that raises anything other than AttributeError, say RuntimeError, propagates
  // instead of counting as absent.
  PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
  if (value) {
    Py_DECREF(value);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

}  // namespace

py::object assert_loaded_successfully(py::object) {
  raise_builtin(PyExc_NotImplementedError);
}

py::object load_model(py::object) {
  raise_builtin(PyExc_NotImplementedError);
}

py::object dispose_all_resources(py::object self) {
  // The message names the instance's class.
  raise_builtin(PyExc_NotImplementedError,
                "Please implement a __dispose_all_resources method for " + class_name(self));
}

void assert_checkpoint_component(py::object, py::object value, py::object error_message) {
  // Any falsy value, such as None, 0 or an empty container, raises FailedToLoadCheckpointError
  // with the caller's message.
  if (!truthy(value)) {
    this_module.raise("FailedToLoadCheckpointError", error_message);
  }
}

void delete_instance_resource(py::object self, py::object attribute_name) {
  // An absent attribute is a no-op, so repeated calls do nothing after the first.
  if (!has_attribute(self, attribute_name)) return;
  if (PyObject_DelAttr(self.ptr(), attribute_name.ptr()) != 0) throw py::error_already_set();
}

void init(py::object self, py::object checkpoint_file, py::object inference_hardware,
          py::object input_dims, py::object static_batch_size, py::object inference_dtype,
          py::object logging_verbosity) {
  py::object hardware = inference_hardware;
  // No hardware given: default_hardware picks the hardware name from GPU_PRESENT, and it is looked
  // up on InferenceHardware.
  if (hardware.is_none()) {
    hardware = this_module.global("InferenceHardware")
                   .attr(common::default_hardware(common::Device::Any,
                                                  truthy(this_module.global("GPU_PRESENT"))));
  }
  self.attr("_checkpoint_file") = checkpoint_file;
  // _input_dims exists as None even if the setter leaves it unset, so the None check after loading
  // can trigger the fetch.
  self.attr("_input_dims") = py::none();
  self.attr("input_dims") = input_dims;  // the validating setter
  self.attr("_static_batch_size") = static_batch_size;
  self.attr("_inference_hardware") = hardware;
  self.attr("_inference_dtype") = inference_dtype;

  // The logger: the next class after BaseInferencer in the object's order.
  builtin("super")(base_class(), self).attr("__init__")(py::arg("verbosity") = logging_verbosity);

  // Read before the model loads; benchmark reports it as system_startpoint_memory_used.
  self.attr("_system_startpoint_memory_used") = self.attr("_get_memory")("used");
  // The fetches below run only after loading and its check have both returned.
  self.attr("_load_model")();
  self.attr("_assert_loaded_successfully")();

  if (self.attr("_input_dims").is_none()) {
    self.attr("_input_dims") = self.attr("fetch_model_input_dimensions")();
  }
  if (self.attr("_inference_dtype").is_none()) {
    py::object dtype;
    try {
      dtype = self.attr("fetch_model_input_dtype")();
    } catch (py::error_already_set& error) {
      // Only NotImplementedError falls back, and the fallback is the one-item list [np.float32].
      // Any other error ends construction.
      if (!error.matches(PyExc_NotImplementedError)) throw;
      py::list fallback;
      fallback.append(this_module.global("np").attr("float32"));
      dtype = fallback;
    }
    self.attr("_inference_dtype") = dtype;
  }
  // Missing dimensions only warn here. benchmark later raises InputDimensionsNotSpecifiedError
  // unless the caller passes them.
  if (self.attr("_input_dims").is_none()) {
    // Same text as format(checkpoint_file) with an empty spec.
    py::str where = py::reinterpret_steal<py::str>(PyObject_Format(checkpoint_file.ptr(), nullptr));
    if (!where) throw py::error_already_set();
    self.attr("_logger").attr("warning")(py::str(kDimensionsNotFetched) + where +
                                         py::str(kDimensionsAtBenchmark));
  }
  if (self.attr("_static_batch_size").is_none()) {
    // The batch size is fetched from the model only when none was given.
    self.attr("_static_batch_size") = self.attr("fetch_model_batch_size")();
  }
}

py::object checkpoint_file(py::object self) {
  return self.attr("_checkpoint_file");
}

void finalise(py::object self) {
  // Any error from _dispose_all_resources propagates out of the finaliser.
  self.attr("_dispose_all_resources")();
}

}  // namespace orvane::frameworks::base_inferencer
