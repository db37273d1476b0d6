// orvane.frameworks.openvino_inferencer: the OpenVINO back-end. A checkpoint
// (XML with its weights, a zip of them, or the pickled checkpoint) is resolved
// to an XML description on disk, read with its weights and compiled for the
// CPU through OpenVINO's runtime API (Core / CompiledModel). Importing the
// module imports OpenVINO, or fails with PluginDependencyError.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/openvino_inferencer/members.hpp"

namespace orvane::frameworks::openvino_inferencer {

namespace {

using binding::ClassBuilder;
using binding::import_attr;
using binding::PythonModule;
namespace docs = base_inferencer::docs;

// Some builds of OpenVINO's native libraries resolve interpreter symbols only
// when the interpreter's shared library is already loaded. Where there is no
// such library (a statically linked interpreter) nothing is needed.
void preload_interpreter_library(py::module_& m) {
  try {
    py::object version = import_attr("sys", "version_info");
    py::str name =
        py::str("libpython{}.{}m.so").format(version.attr("major"), version.attr("minor"));
    m.attr("_python_lib_name") = name;
    import_attr("ctypes", "CDLL")(name);
  } catch (py::error_already_set&) {
  }
}

// `from openvino import Core, CompiledModel, get_version as get_openvino_version`;
// any import failure becomes PluginDependencyError.
void import_openvino(py::module_& m) {
  base_inferencer::guard_framework_import(this_module, [&] {
    PythonModule openvino("openvino");
    py::object core = openvino.import("Core");
    py::object compiled_model = openvino.import("CompiledModel");
    py::object get_version = openvino.import("get_version");
    m.attr("Core") = core;
    m.attr("CompiledModel") = compiled_model;
    m.attr("get_openvino_version") = get_version;
  });
}

py::object build_class(py::module_& m) {
  py::object cpu = m.attr("InferenceHardware").attr("CPU");
  auto none = py::none();

  ClassBuilder builder(kModule, "OpenVinoInferencer");
  builder.base(m.attr("BaseInferencer"));
  builder.method(
      "__init__",
      [cpu](py::object self, py::object checkpoint_file, py::object inference_hardware,
            py::object input_dims, py::object static_batch_size, py::object logging_verbosity) {
        self.attr("input_names") = py::none();
        self.attr("model") = py::none();
        self.attr("expected_input_shapes") = py::none();
        self.attr(kOutputNames) = py::none();
        self.attr(kInputTensorNames) = py::list();
        self.attr(kIdleRequests) = py::list();
        // OpenVINO runs on the CPU only; claiming another device would time
        // and measure the model on hardware it never runs on.
        if (inference_hardware.is_none()) inference_hardware = cpu;
        if (!inference_hardware.equal(cpu)) {
          this_module.raise("InvalidInferenceHardware", inference_hardware);
        }
        base_inferencer::init_base(self, checkpoint_file, inference_hardware, input_dims,
                                   static_batch_size, logging_verbosity);
        log(self, "debug",
            py::str("Loaded the model ") + py::str(checkpoint_file) +
                py::str(" successfully. Input shape: ") +
                py::str(self.attr("expected_input_shapes")));
      },
      py::arg("checkpoint_file"), py::arg("inference_hardware") = cpu, py::arg("input_dims") = none,
      py::arg("static_batch_size") = none, py::arg("logging_verbosity") = none,
      py::doc("Reads and compiles the OpenVINO checkpoint for the CPU."));
  builder.method("_load_model", &load_model);
  builder.method("_assert_loaded_successfully", &assert_loaded_successfully);
  builder.static_method("deserialize_file_if_needed", &deserialize_file_if_needed,
                        py::arg("checkpoint_file"),
                        py::doc("Unpacks a zip or pickled checkpoint to an XML file; returns the "
                                "pointer to it and whether unpacking happened."));
  builder.method("_get_dimensions_from_graph", &dimensions_from_graph);
  builder.method(
      "fetch_model_input_dimensions",
      [](py::object self) { return base_inferencer::input_dimensions_from_graph(self); },
      py::doc(docs::kInputDimensions));
  builder.method(
      "fetch_model_batch_size",
      [](py::object self) { return base_inferencer::batch_size_from_graph(self); },
      py::doc(docs::kBatchSize));
  builder.method("fetch_model_input_dtype", &model_input_dtype, py::doc(docs::kInputDtype));
  builder.method("load_engine", &load_engine, py::arg("xml_path"),
                 py::doc("Reads the network at `xml_path` with its weights and compiles it for "
                         "the CPU."));
  builder.method("benchmark", &benchmark, py::arg("batch_size") = none,
                 py::arg("input_dimensions") = none, py::arg("duration_sec") = none,
                 py::arg("repetitions") = none,
                 py::arg("warmup_calls") = m.attr("BENCHMARK_WARMUP_CALLS"),
                 py::arg("include_io") = true, py::arg("dtype") = none, py::doc(docs::kBenchmark));
  builder.fast_method("predict", predict_function(kModule));
  builder.method("_dispose_all_resources", [](py::object self) {
    // The requests belong to the compiled model: they go first.
    self.attr("_delete_instance_resource")(kIdleRequests);
    self.attr("_delete_instance_resource")("model");
  });
  base_inferencer::add_framework_identity(builder, this_module, "OPENVINO", [] {
    return this_module.global("get_openvino_version")();
  });
  return builder.build();
}

}  // namespace

}  // namespace orvane::frameworks::openvino_inferencer

ORVANE_MODULE("orvane.frameworks.openvino_inferencer", m) {
  namespace py = pybind11;
  using orvane::binding::PythonModule;
  using namespace orvane::frameworks::openvino_inferencer;
  this_module.bind(m);
  for (const char* name : {"os", "shutil"}) m.attr(name) = py::module_::import(name);
  orvane::frameworks::base_inferencer::import_backend_globals(
      m, {{"List", "Tuple", "Optional"},
          {"ModelFrameworkRuntimeError", "ModelValueError", "FailedToLoadCheckpointError",
           "PluginDependencyError", "InvalidInferenceHardware"},
          {"InferenceHardware"},
          {"BENCHMARK_WARMUP_CALLS"}});
  for (const char* name : {"ctypes", "sys"}) m.attr(name) = py::module_::import(name);
  preload_interpreter_library(m);
  PythonModule("orvane.common.data_classes.inferencer_benchmark_result")
      .import_into(m, {"ModelBenchmarks"});
  PythonModule(kCheckpointModule)
      .import_into(m, {"OpenVinoCheckpointPointer", "OpenVinoCheckpointTypes",
                       "unzip_openvino_checkpoint_file", "unpickle_openvino_checkpoint_files"});
  import_openvino(m);
  m.attr("OpenVinoInferencer") = build_class(m);
}
