// orvane.frameworks.tensorflow_inferencer: the TensorFlow 2 back-end. A
// SavedModel (a folder, loaded in place, or a .zip / .tar.gz of one, unpacked
// by the safe extractor) is loaded with tf.saved_model.load and described by
// its "serving_default" signature. Importing the module imports TensorFlow,
// or fails with PluginDependencyError.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/tensorflow_inferencer/members.hpp"
#include "orvane/frameworks/tensorflow_inferencer/tensorflow_support.hpp"

namespace orvane::frameworks::tensorflow_inferencer {

namespace {

using binding::ClassBuilder;

// Builds TF2Inferencer on the module's BaseInferencer, registering each member under the name that
// the base class and the shared query helpers look up at call time. The serving-signature getter
// is registered under its class-private mangled name, so Python code using the private spelling
// reaches it.
py::object build_class(py::module_& m) {
  ClassBuilder builder(kModule, "TF2Inferencer");
  builder.base(m.attr("BaseInferencer"));
  add_constructor(builder, &construct);
  builder.method("_assert_loaded_successfully", &assert_loaded_successfully);
  builder.method("_load_model", &load_model);
  builder.method("_get_inputs_metadata", &inputs_metadata);
  builder.method("_get_outputs_metadata", &outputs_metadata);
  builder.method("_get_inputs_from_graph", &inputs_from_graph);
  builder.method("_get_outputs_from_graph", &outputs_from_graph);
  // Built on the two graph getters registered just above. No output_names is passed, so output
  // names come from the output tensors.
  add_tensor_queries(builder, &numpy_type_of);
  builder.method("get_batch_size", &batch_size_of, py::arg("tensor"),
                 py::doc("The tensor's static batch size, or None for a dynamic batch."));
  builder.method("fetch_model_batch_size", &model_batch_size,
                 py::doc("The first input's static batch size, or None for a dynamic batch."));
  builder.method("_TF2Inferencer__get_serving_default_signature", &serving_default_signature);
  builder.method("_tensor_to_metadata", &tensor_to_metadata, py::arg("tensor"));
  builder.method("_map_tensors", &map_tensors, py::arg("f"), py::arg("tensors"));
  builder.fast_method("predict", predict_function());
  builder.method("_dispose_all_resources", &dispose_all_resources);
  // The version is read from the module's tf when asked, so it is whatever import_tensorflow
  // bound.
  base_inferencer::add_framework_identity(builder, this_module, "TENSORFLOW2", [] {
    return py::object(this_module.global("tf").attr("version").attr("VERSION"));
  });
  py::object cls = builder.build();
  keep_own_map_tensors(cls);
  return cls;
}

}  // namespace

}  // namespace orvane::frameworks::tensorflow_inferencer

ORVANE_MODULE("orvane.frameworks.tensorflow_inferencer", m) {
  namespace py = pybind11;
  using orvane::binding::PythonModule;
  using namespace orvane::frameworks::tensorflow_inferencer;
  // Bound first, so this_module.global lookups in import_tensorflow and the version callback
  // resolve against m.
  this_module.bind(m);
  m.attr("os") = py::module_::import("os");
  orvane::frameworks::base_inferencer::import_backend_globals(
      m, {{"Tuple", "List", "Union", "Dict", "Any", "Callable"},
          {"BadSavedModelZipError", "ModelFrameworkRuntimeError", "ModelValueError",
           "FailedToLoadCheckpointError", "PluginDependencyError"}});
  PythonModule("orvane.common.data_interface.files_data_interface")
      .import_into(m, {"FilesDataInterface"});
  PythonModule("orvane.common.data_classes.tensor_metadata").import_into(m, {"TensorMetadata"});
  // A failed TensorFlow import raises PluginDependencyError here, so the class below is never
  // built.
  import_tensorflow(m, this_module);
  orvane::binding::define_function(
      m, "allow_tf_memory_growth", [](py::object logger) { allow_tf_memory_growth(logger); },
      py::arg("logger"),
      py::doc("Lets every visible GPU allocate memory on demand; a refusal is logged."));
  // Built last, after every global it and its members read is on the module.
  m.attr("TF2Inferencer") = build_class(m);
}
