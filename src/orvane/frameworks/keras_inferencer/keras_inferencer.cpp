// orvane.frameworks.keras_inferencer: the Keras back-end. A model saved by
// Keras in one file (".keras", or the legacy HDF5 ".h5") is read with the
// framework's Keras loader and predicts through the model's own predict.
// Importing the module imports TensorFlow, or fails with PluginDependencyError.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/keras_inferencer/members.hpp"

namespace py = pybind11;
using orvane::binding::ClassBuilder;
using namespace orvane::frameworks::keras;

namespace orvane::frameworks::keras {

py::object global(const char* name) {
  return binding::import_attr(kModule, name);
}

}  // namespace orvane::frameworks::keras

namespace {

constexpr const char* kValueError = "Keras raised an value error while loading the model: ";
constexpr const char* kRuntimeError = "Keras ran into error while loading the model: ";
constexpr const char* kNotLoaded = "The keras model did not initialize successfully.";
constexpr const char* kEitherXOrKeywords =
    "Please specify explicitly: either use 'x' argument OR pass keyword arguments for multiple "
    "inputs.";

bool matches_any(const py::error_already_set& error, py::handle errors,
                 std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (error.matches(errors.attr(name))) return true;
  }
  return false;
}

// The load's failures as package errors, tried in this order; the caught
// error is the cause. Errors outside Exception pass unchanged.
[[noreturn]] void raise_load_error(py::error_already_set& error) {
  py::object caught = error.value();
  py::object errors = global("tf").attr("errors");
  if (matches_any(error, errors, {"InvalidArgumentError"}) || error.matches(PyExc_ValueError)) {
    orvane::binding::raise_instance(
        global("ModelValueError")(py::str(kValueError) + orvane::binding::text_of(caught)), caught,
        caught);
  }
  if (matches_any(error, errors, {"OpError", "OperatorNotAllowedInGraphError"}) ||
      error.matches(PyExc_RuntimeError)) {
    orvane::binding::raise_instance(global("ModelFrameworkRuntimeError")(
                                        py::str(kRuntimeError) + orvane::binding::text_of(caught)),
                                    caught, caught);
  }
  if (error.matches(PyExc_Exception)) {
    orvane::binding::raise_instance(global("FailedToLoadCheckpointError")(), caught, caught);
  }
  throw;
}

void load_model(py::object self) {
  try {
    py::object allow_memory_growth = orvane::binding::import_from(
        "orvane.frameworks.tensorflow_inferencer", "allow_tf_memory_growth");
    allow_memory_growth(self.attr("_logger"));
    self.attr("model") =
        global("tf").attr("keras").attr("models").attr("load_model")(self.attr("_checkpoint_file"));
  } catch (py::error_already_set& error) {
    raise_load_error(error);
  }
}

// A single output comes back as one array per sample; several outputs as one
// array per output, in the model's output order.
py::object predict(py::object self, py::object x, py::kwargs kwargs) {
  if (!x.is_none()) {
    if (py::len(kwargs) > 0) orvane::binding::raise_builtin(PyExc_ValueError, kEitherXOrKeywords);
    py::object result = self.attr("model").attr("predict")(x);
    PyObject* items = PySequence_List(result.ptr());
    if (!items) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
  }
  return self.attr("predict")(py::dict(kwargs));
}

py::object build_class(py::module_& m) {
  py::object base = m.attr("BaseInferencer");
  auto none = py::none();

  ClassBuilder builder(kModule, "KerasInferencer");
  builder.base(base);
  builder.method("_load_model", &load_model);
  builder.method("_assert_loaded_successfully", [](py::object self) {
    self.attr("_assert_checkpoint_component")(self.attr("model"), kNotLoaded);
  });
  builder.method(
      "__init__",
      [base](py::object self, py::object checkpoint_file, py::object inference_hardware,
             py::object input_dims, py::object static_batch_size, py::object logging_verbosity) {
        self.attr("model") = py::none();
        base.attr("__init__")(self, py::arg("checkpoint_file") = checkpoint_file,
                              py::arg("inference_hardware") = inference_hardware,
                              py::arg("input_dims") = input_dims,
                              py::arg("static_batch_size") = static_batch_size,
                              py::arg("logging_verbosity") = logging_verbosity);
      },
      py::arg("checkpoint_file"), py::arg("inference_hardware") = none,
      py::arg("input_dims") = none, py::arg("static_batch_size") = none,
      py::arg("logging_verbosity") = none);
  builder.method("_get_inputs_metadata", &inputs_metadata);
  builder.method("_get_outputs_metadata", &outputs_metadata);
  builder.method("_get_inputs_from_graph", &inputs_from_graph);
  builder.method("_get_outputs_from_graph", &outputs_from_graph);
  builder.method("_get_input_shapes_from_graph", &input_shapes_from_graph);
  builder.method("_get_output_shapes_from_graph", &output_shapes_from_graph);
  builder.method("fetch_model_input_names", &input_names,
                 py::doc("Names of the model's inputs, in input order."));
  builder.method("fetch_model_input_dimensions", &input_dimensions,
                 py::doc("Per-input dimensions after the batch axis (None where open)."));
  builder.method("fetch_model_input_dtype", &input_dtype,
                 py::doc("Per-input numpy element types."));
  builder.method("fetch_model_output_names", &output_names,
                 py::doc("Names of the model's outputs, in output order."));
  builder.method("fetch_model_output_dimensions", &output_dimensions,
                 py::doc("Per-output dimensions after the batch axis (None where open)."));
  builder.method("fetch_model_output_dtype", &output_dtype,
                 py::doc("Per-output numpy element types."));
  builder.method("fetch_model_batch_size", &model_batch_size,
                 py::doc("The first input's static batch size, or None for a dynamic batch."));
  builder.method("predict", &predict, py::arg("x") = none,
                 py::doc("Runs the model on numpy inputs; returns a list of arrays."));
  builder.method("_dispose_all_resources",
                 [](py::object self) { self.attr("_delete_instance_resource")("model"); });
  builder.property("framework_type",
                   [](py::object) { return global("FrameworkType").attr("KERAS"); });
  builder.property("framework_version",
                   [](py::object) { return global("tf").attr("keras").attr("__version__"); });
  return builder.build();
}

void from_import(py::module_& m, const char* module, std::initializer_list<const char*> names) {
  for (const char* name : names) m.attr(name) = orvane::binding::import_from(module, name);
}

// Only a failed import becomes PluginDependencyError (with the import error
// as its context); any other error of TensorFlow's own import propagates.
void import_tensorflow(py::module_& m) {
  try {
    m.attr("tf") = py::module_::import("tensorflow");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    orvane::binding::raise_instance(m.attr("PluginDependencyError")(error.value()), py::handle(),
                                    error.value());
  }
}

}  // namespace

ORVANE_MODULE("orvane.frameworks.keras_inferencer", m) {
  from_import(m, "typing", {"List", "Tuple", "Union"});
  m.attr("np") = py::module_::import("numpy");
  from_import(m, "orvane", {"InferenceHardware"});
  from_import(m, "orvane.common.exceptions",
              {"ModelFrameworkRuntimeError", "ModelValueError", "FailedToLoadCheckpointError"});
  from_import(m, "orvane.frameworks.base_inferencer", {"BaseInferencer"});
  from_import(m, "orvane.common.enums.framework_type", {"FrameworkType"});
  from_import(m, "orvane.common.exceptions", {"PluginDependencyError"});
  from_import(m, "orvane.common.data_classes.tensor_metadata", {"TensorMetadata"});
  import_tensorflow(m);
  // Keras' public symbolic-tensor class and TensorFlow's public shape class
  // (tf.keras is Keras 3 in current releases).
  py::object tf = m.attr("tf");
  m.attr("KerasTensor") = tf.attr("keras").attr("KerasTensor");
  m.attr("TensorShape") = tf.attr("TensorShape");
  m.attr("KerasInferencer") = build_class(m);
}
