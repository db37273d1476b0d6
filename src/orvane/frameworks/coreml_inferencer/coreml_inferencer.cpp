// orvane.frameworks.coreml_inferencer: the Core ML back-end, over
// coremltools. Importing the module imports coremltools (bound as `ct`), or
// fails with PluginDependencyError. Models load and describe themselves on
// any platform; only macOS runs their predictions.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/base_inferencer/framework_imports.hpp"
#include "orvane/frameworks/coreml_inferencer/members.hpp"

namespace orvane::frameworks::coreml_inferencer {

namespace {

using binding::ClassBuilder;

bool is_loaded(const py::dict& modules, const char* name) {
  return modules.contains(name);
}

// coremltools imports TensorFlow and then, through torchvision, torch's
// kernel compiler (triton) when they are installed (see
// load_triton_before_tensorflow). Before TensorFlow is in, loading triton
// first avoids the crash; once TensorFlow is in, coremltools is imported with
// torchvision hidden (it treats it as absent; loading and predicting need
// neither).
py::object import_coremltools() {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (is_loaded(modules, "coremltools") || is_loaded(modules, "triton")) {
    return py::module_::import("coremltools");
  }
  if (!is_loaded(modules, "tensorflow")) {
    base_inferencer::load_triton_before_tensorflow();
    return py::module_::import("coremltools");
  }
  const bool hide = !is_loaded(modules, "torchvision");
  if (hide) modules["torchvision"] = py::none();
  try {
    py::object coremltools = py::module_::import("coremltools");
    if (hide) PyDict_DelItemString(modules.ptr(), "torchvision");
    return coremltools;
  } catch (py::error_already_set&) {
    if (hide) {
      py::error_scope pending;
      PyDict_DelItemString(modules.ptr(), "torchvision");
    }
    throw;
  }
}

void import_library(py::module_& m) {
  base_inferencer::guard_framework_import(this_module,
                                          [&] { m.attr("ct") = import_coremltools(); });
}

py::object build_class(py::module_& m) {
  auto none = py::none();

  ClassBuilder builder(kModule, "CoreMLInferencer");
  builder.base(m.attr("BaseInferencer"));
  builder.method(
      "__init__",
      [](py::object self, py::object checkpoint_file, py::object inference_hardware,
         py::object input_dims, py::object static_batch_size, py::object logging_verbosity) {
        for (const char* name : {"_model", "_input_names", "_single_input_name"}) {
          self.attr(name) = py::none();
        }
        base_inferencer::init_base(self, checkpoint_file, inference_hardware, input_dims,
                                   static_batch_size, logging_verbosity);
      },
      py::arg("checkpoint_file"), py::arg("inference_hardware") = none,
      py::arg("input_dims") = none, py::arg("static_batch_size") = none,
      py::arg("logging_verbosity") = none, py::doc("Loads a Core ML model file or package."));
  builder.method("_assert_loaded_successfully", &assert_loaded_successfully);
  builder.method("_load_model", &load_model);
  builder.fast_method("predict", predict_function(kModule));
  builder.method("_dispose_all_resources", &dispose_all_resources);
  // The model tells neither: input dimensions must be given, and the batch
  // size stays dynamic unless given.
  builder.method(
      "fetch_model_batch_size", [](py::object) { return py::none(); },
      py::doc("None: a Core ML model does not tell its batch size."));
  builder.method(
      "fetch_model_input_dimensions", [](py::object) { return py::none(); },
      py::doc("None: a Core ML model's input dimensions must be given."));
  builder.method("fetch_model_input_dtype", &model_input_dtype,
                 py::doc("Each input's numpy element type, or None for a type outside float32, "
                         "float64 and int32."));
  base_inferencer::add_framework_identity(builder, this_module, "COREML", [] {
    return py::object(this_module.global("ct").attr("__version__"));
  });
  return builder.build();
}

}  // namespace

}  // namespace orvane::frameworks::coreml_inferencer

ORVANE_MODULE("orvane.frameworks.coreml_inferencer", m) {
  using namespace orvane::frameworks::coreml_inferencer;
  this_module.bind(m);
  orvane::frameworks::base_inferencer::import_backend_globals(
      m, {{"Dict", "List", "Tuple", "Union"},
          {"PluginDependencyError"},
          {"InferenceHardware", "orvane_logger"}});
  import_library(m);
  m.attr("CoreMLInferencer") = build_class(m);
}
