// Loading of KerasInferencer: GPU memory growth (the TensorFlow 2 back-end's),
// then the framework's Keras loader with its own defaults; the load check and
// the release.
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/keras_inferencer/members.hpp"

namespace orvane::frameworks::keras_inferencer {

namespace {

constexpr const char* kNotLoaded = "The keras model did not initialize successfully.";

void memory_growth_then_load(py::object self) {
  binding::PythonModule("orvane.frameworks.tensorflow_inferencer")
      .import("allow_tf_memory_growth")(self.attr("_logger"));
  self.attr("model") = this_module.global("tf").attr("keras").attr("models").attr("load_model")(
      self.attr("_checkpoint_file"));
}

}  // namespace

void load_model(py::object self) {
  base_inferencer::refuse_unreadable_checkpoint(self.attr("_checkpoint_file"), {/*folders=*/true});
  base_inferencer::load_mapping_errors(
      this_module,
      {"Keras raised an value error while loading the model: ",
       {"tf.errors.InvalidArgumentError"},
       "Keras ran into error while loading the model: ",
       {"tf.errors.OpError", "tf.errors.OperatorNotAllowedInGraphError"},
       /*values_first=*/true},
      [&] { memory_growth_then_load(self); });
}

void assert_loaded_successfully(py::object self) {
  self.attr("_assert_checkpoint_component")(self.attr("model"), kNotLoaded);
}

void dispose_all_resources(py::object self) {
  self.attr("_delete_instance_resource")("model");
}

}  // namespace orvane::frameworks::keras_inferencer
