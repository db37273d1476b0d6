// orvane.frameworks.tflite_inferencer: the TensorFlow Lite back-end. Importing
// the module picks the interpreter library: the stand-alone runtime (under its
// old name `tflite_runtime`, then its current one `ai_edge_litert`), else
// TensorFlow's own `tensorflow.lite`; with none of them importable the import
// fails with PluginDependencyError. Every use of the library goes through the
// module-level name `tf_lite`.
#include <string>

#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/base_inferencer/framework_imports.hpp"
#include "orvane/frameworks/tflite_inferencer/members.hpp"

namespace orvane::frameworks::tflite_inferencer {

namespace {

using binding::ClassBuilder;

// Interpreter libraries in order of preference, as (package, submodule);
// each offers `Interpreter`.
struct Library {
  const char* package;
  const char* submodule;
};
constexpr Library kLibraries[] = {
    {"tflite_runtime", "interpreter"}, {"ai_edge_litert", "interpreter"}, {"tensorflow", "lite"}};

// `import package.submodule as name`: the package's attribute, which for
// TensorFlow is its public API module rather than the source package of the
// same dotted name.
py::object import_library(const Library& library) {
  if (std::string(library.package) == "tensorflow")
    base_inferencer::load_triton_before_tensorflow();
  py::module_::import((std::string(library.package) + "." + library.submodule).c_str());
  return binding::PythonModule(library.package).import(library.submodule);
}

// Each failed attempt becomes the context of the next, as nested `except
// ImportError:` blocks would chain them; the last one is the context of the
// PluginDependencyError.
void import_interpreter_library(py::module_& m) {
  py::object previous;
  for (const Library& library : kLibraries) {
    try {
      m.attr("tf_lite") = import_library(library);
      return;
    } catch (py::error_already_set& error) {
      if (previous) PyException_SetContext(error.value().ptr(), previous.inc_ref().ptr());
      if (!error.matches(PyExc_ImportError)) throw;
      previous = error.value();
    }
  }
  base_inferencer::raise_plugin_dependency_error(this_module, previous);
}

py::object build_class(py::module_& m) {
  auto none = py::none();

  ClassBuilder builder(kModule, "TFLiteInferencer");
  builder.base(m.attr("BaseInferencer"));
  builder.method(
      "__init__",
      [](py::object self, py::object checkpoint_file, py::object inference_hardware,
         py::object input_dims, py::object static_batch_size, py::object logging_verbosity) {
        for (const char* name : {"tflite_interpreter", "_input_details", "_output_details",
                                 "_input_ids", "_output_ids"}) {
          self.attr(name) = py::none();
        }
        self.attr("_interpreter_lock") = new_interpreter_lock();
        base_inferencer::init_base(self, checkpoint_file, inference_hardware, input_dims,
                                   static_batch_size, logging_verbosity);
      },
      py::arg("checkpoint_file"), py::arg("inference_hardware") = none,
      py::arg("input_dims") = none, py::arg("static_batch_size") = none,
      py::arg("logging_verbosity") = none,
      py::doc(
          "Loads a TensorFlow Lite model file into an interpreter with its tensors allocated."));
  builder.method("_assert_loaded_successfully", &assert_loaded_successfully);
  builder.method("_load_model", &load_model);
  builder.fast_method("predict", predict_function());
  builder.method("_dispose_all_resources", &dispose_all_resources);
  builder.method("fetch_model_batch_size", &model_batch_size,
                 py::doc("The batch size: the first dimension of the model's input."));
  builder.method("fetch_model_input_dimensions", &model_input_dimensions,
                 py::doc("Each input's shape without its batch dimension."));
  builder.method("fetch_model_input_dtype", &model_input_dtype,
                 py::doc("Each input's numpy element type."));
  // Neither library reports a version of the interpreter itself.
  base_inferencer::add_framework_identity(builder, this_module, "TFLITE",
                                          [] { return py::object(py::str("unknown")); });
  return builder.build();
}

}  // namespace

}  // namespace orvane::frameworks::tflite_inferencer

ORVANE_MODULE("orvane.frameworks.tflite_inferencer", m) {
  using namespace orvane::frameworks::tflite_inferencer;
  this_module.bind(m);
  orvane::frameworks::base_inferencer::import_backend_globals(
      m, {{"Tuple", "Dict", "List", "Any"},
          {"PluginDependencyError"},
          {"InferenceHardware", "NUM_OF_CPUS"}});
  import_interpreter_library(m);
  m.attr("TFLiteInferencer") = build_class(m);
}
