// orvane.frameworks.tensorflow_inferencer: the TensorFlow 2 back-end. A
// SavedModel (a folder, loaded in place, or a .zip / .tar.gz of one, unpacked
// by the safe extractor) is loaded with tf.saved_model.load and described by
// its "serving_default" signature. Importing the module imports TensorFlow,
// or fails with PluginDependencyError.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/tensorflow_inferencer/members.hpp"

namespace py = pybind11;
using orvane::binding::ClassBuilder;
using namespace orvane::frameworks::tensorflow;

namespace orvane::frameworks::tensorflow {

py::object global(const char* name) {
  return binding::import_attr(kModule, name);
}

}  // namespace orvane::frameworks::tensorflow

namespace {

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

py::object build_class(py::module_& m) {
  py::object base = m.attr("BaseInferencer");
  auto none = py::none();

  ClassBuilder builder(kModule, "TF2Inferencer");
  builder.base(base);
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
  builder.method("_assert_loaded_successfully", &assert_loaded_successfully);
  builder.method("_load_model", &load_model);
  builder.method("_get_inputs_metadata", &inputs_metadata);
  builder.method("_get_outputs_metadata", &outputs_metadata);
  builder.method("_get_inputs_from_graph", &inputs_from_graph);
  builder.method("_get_outputs_from_graph", &outputs_from_graph);
  builder.method("_get_input_shapes_from_graph", &input_shapes_from_graph);
  builder.method("_get_output_shapes_from_graph", &output_shapes_from_graph);
  builder.method("fetch_model_input_names", &input_names,
                 py::doc("Names of the serving signature's inputs, in signature order."));
  builder.method("fetch_model_input_dimensions", &input_dimensions,
                 py::doc("Per-input dimensions after the batch axis (None where open)."));
  builder.method("fetch_model_input_dtype", &input_dtype,
                 py::doc("Per-input numpy element types of the serving signature."));
  builder.method("fetch_model_output_names", &output_names,
                 py::doc("Names of the serving signature's outputs, in signature order."));
  builder.method("fetch_model_output_dimensions", &output_dimensions,
                 py::doc("Per-output dimensions after the batch axis (None where open)."));
  builder.method("fetch_model_output_dtype", &output_dtype,
                 py::doc("Per-output numpy element types of the serving signature."));
  builder.method("get_batch_size", &batch_size_of, py::arg("tensor"),
                 py::doc("The tensor's static batch size, or None for a dynamic batch."));
  builder.method("fetch_model_batch_size", &model_batch_size,
                 py::doc("The first input's static batch size, or None for a dynamic batch."));
  builder.method("_TF2Inferencer__get_serving_default_signature", &serving_default_signature);
  builder.method("_tensor_to_metadata", &tensor_to_metadata, py::arg("tensor"));
  builder.method("_map_tensors", &map_tensors, py::arg("f"), py::arg("tensors"));
  builder.method("predict", &predict, py::arg("x") = none,
                 py::doc("Runs the model on numpy inputs; returns a list or dict of arrays."));
  builder.method("_dispose_all_resources",
                 [](py::object self) { self.attr("_delete_instance_resource")("model"); });
  builder.property("framework_type",
                   [](py::object) { return global("FrameworkType").attr("TENSORFLOW2"); });
  builder.property("framework_version",
                   [](py::object) { return global("tf").attr("version").attr("VERSION"); });
  return builder.build();
}

}  // namespace

ORVANE_MODULE("orvane.frameworks.tensorflow_inferencer", m) {
  m.attr("os") = py::module_::import("os");
  from_import(m, "typing", {"Tuple", "List", "Union", "Dict", "Any", "Callable"});
  m.attr("np") = py::module_::import("numpy");
  from_import(m, "orvane", {"InferenceHardware"});
  from_import(m, "orvane.common.data_interface.files_data_interface", {"FilesDataInterface"});
  from_import(m, "orvane.common.exceptions",
              {"BadSavedModelZipError", "ModelFrameworkRuntimeError", "ModelValueError",
               "FailedToLoadCheckpointError", "PluginDependencyError"});
  from_import(m, "orvane.frameworks.base_inferencer", {"BaseInferencer"});
  from_import(m, "orvane.common.enums.framework_type", {"FrameworkType"});
  from_import(m, "orvane.common.data_classes.tensor_metadata", {"TensorMetadata"});
  import_tensorflow(m);
  m.def(
      "allow_tf_memory_growth", [](py::object logger) { allow_tf_memory_growth(logger); },
      py::arg("logger"),
      py::doc("Lets every visible GPU allocate memory on demand; a refusal is logged."));
  m.attr("TF2Inferencer") = build_class(m);
}
