// orvane.frameworks.keras_inferencer: the Keras back-end. A model saved by
// Keras in one file (".keras", or the legacy HDF5 ".h5") is read with the
// framework's Keras loader and predicts through the model's predict_on_batch.
// Importing the module imports TensorFlow, or fails with PluginDependencyError.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/keras_inferencer/members.hpp"
#include "orvane/frameworks/tensorflow_inferencer/tensorflow_support.hpp"

namespace orvane::frameworks::keras_inferencer {

namespace {

using binding::ClassBuilder;

py::object build_class(py::module_& m) {
  ClassBuilder builder(kModule, "KerasInferencer");
  builder.base(m.attr("BaseInferencer"));
  builder.method("_load_model", &load_model);
  builder.method("_assert_loaded_successfully", &assert_loaded_successfully);
  tensorflow_inferencer::add_constructor(builder);
  builder.method("_get_inputs_metadata", &inputs_metadata);
  builder.method("_get_outputs_metadata", &outputs_metadata);
  builder.method("_get_inputs_from_graph", &inputs_from_graph);
  builder.method("_get_outputs_from_graph", &outputs_from_graph);
  tensorflow_inferencer::add_tensor_queries(builder, &numpy_type_of, &output_names);
  builder.method("fetch_model_batch_size", &model_batch_size,
                 py::doc("The first input's static batch size, or None for a dynamic batch."));
  builder.fast_method("predict", predict_function());
  builder.method("_dispose_all_resources", &dispose_all_resources);
  base_inferencer::add_framework_identity(builder, this_module, "KERAS", [] {
    return py::object(this_module.global("tf").attr("keras").attr("__version__"));
  });
  return builder.build();
}

}  // namespace

}  // namespace orvane::frameworks::keras_inferencer

ORVANE_MODULE("orvane.frameworks.keras_inferencer", m) {
  namespace py = pybind11;
  using orvane::binding::PythonModule;
  using namespace orvane::frameworks::keras_inferencer;
  this_module.bind(m);
  orvane::frameworks::base_inferencer::import_backend_globals(
      m, {{"List", "Tuple", "Union"},
          {"ModelFrameworkRuntimeError", "ModelValueError", "FailedToLoadCheckpointError",
           "PluginDependencyError"}});
  PythonModule("orvane.common.data_classes.tensor_metadata").import_into(m, {"TensorMetadata"});
  orvane::frameworks::tensorflow_inferencer::import_tensorflow(m, this_module);
  // Keras' symbolic-tensor class and TensorFlow's shape class, from their
  // public homes (tf.keras is Keras 3 in current releases).
  py::object tf = m.attr("tf");
  m.attr("KerasTensor") = tf.attr("keras").attr("KerasTensor");
  m.attr("TensorShape") = tf.attr("TensorShape");
  m.attr("KerasInferencer") = build_class(m);
}
