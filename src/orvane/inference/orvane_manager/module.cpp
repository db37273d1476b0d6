// Import-time part of the manager module: its imports (in an order that the
// package root depends on), the package logger and the alias `load`.
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "orvane/inference/orvane_manager/orvane_manager.hpp"

namespace py = pybind11;
using orvane::binding::import_attr;

// Runs when the manager module is first imported; names are bound top to bottom, and later steps
// read earlier ones, as the logger needs LoggerManager and logging and LoadedModel needs
// BENCHMARK_WARMUP_CALLS.
ORVANE_MODULE("orvane.inference.orvane_manager", m) {
  namespace manager = orvane::inference::orvane_manager;
  // Binding this_module first lets the helpers that read this module's names at call time find
  // this module object.
  manager::this_module.bind(m);
  m.attr("logging") = py::module_::import("logging");
  m.attr("os") = py::module_::import("os");
  m.attr("Path") = import_attr("pathlib", "Path");
  for (const char* name : {"List", "Callable", "Union", "Tuple", "Optional", "Dict"}) {
    m.attr(name) = import_attr("typing", name);
  }
  m.attr("np") = py::module_::import("numpy");
  m.attr("ModelBenchmarks") =
      import_attr("orvane.common.data_classes.inferencer_benchmark_result", "ModelBenchmarks");
  m.attr("FrameworkType") = import_attr("orvane.common.enums.framework_type", "FrameworkType");
  m.attr("InferenceHardware") =
      import_attr("orvane.common.enums.inference_hardware", "InferenceHardware");
  // These classes are what `this_module.raise` looks up by name when a check in load fails.
  for (const char* name :
       {"EmptyInputValue", "FrameworkNotSupportedError", "InvalidInputDimensions",
        "InvalidInferenceHardware", "CheckpointFileDoesNotExistError", "InvalidStaticBatchSize",
        "OrvaneError", "InvalidLoggingLevel", "ModelFrameworkDetectionError"}) {
    m.attr(name) = import_attr("orvane.common.exceptions", name);
  }
  m.attr("FrameworkDetector") =
      import_attr("orvane.common.framework_detection", "FrameworkDetector");
  m.attr("LoggerManager") = import_attr("orvane.common.logger_factory", "LoggerManager");
  m.attr("VALID_LOGGING_VERBOSITY_INPUTS") =
      import_attr("orvane.common.logger_factory", "VALID_LOGGING_VERBOSITY_INPUTS");
  for (const char* name : {"BaseInferencer", "BENCHMARK_WARMUP_CALLS", "BENCHMARK_DURATION"}) {
    m.attr(name) = import_attr("orvane.frameworks.base_inferencer", name);
  }
  // The GPU_PRESENT bound here is the flag that load consults both to choose default hardware and
  // to reject GPU requests.
  m.attr("GPU_PRESENT") = import_attr("orvane.inference.config", "GPU_PRESENT");
  m.attr("InferencerFactory") =
      import_attr("orvane.inference.inferencer_factory", "InferencerFactory");

  // The package logger: created at DEBUG on first import; every load sets its level.
  m.attr("orvane_logger") =
      m.attr("LoggerManager")
          .attr("get_and_update_logger")(py::arg("logger_name") = "Orvane",
                                         py::arg("log_level") = m.attr("logging").attr("DEBUG"));

  // The warmup default is the value BENCHMARK_WARMUP_CALLS has right now, so rebinding that name
  // later does not change LoadedModel.benchmark's default.
  m.attr("LoadedModel") = manager::build_loaded_model(m.attr("BENCHMARK_WARMUP_CALLS"));
  m.attr("Orvane") = manager::build_orvane();
  // `load` is the very attribute Orvane.load, so module-level load(...) runs the same code as
  // Orvane.load(...).
  m.attr("load") = m.attr("Orvane").attr("load");
}
