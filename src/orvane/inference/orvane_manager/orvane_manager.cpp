// Import-time part of the manager module: its imports (in an order that the
// package root depends on), the package logger and the alias `load`.
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "binding/python_module.hpp"
#include "orvane/inference/orvane_manager/members.hpp"

namespace orvane::inference::orvane_manager {

namespace py = pybind11;
using orvane::binding::PythonModule;

// Runs when the manager module is first imported; later steps read names bound earlier, as the
// logger needs LoggerManager and logging and LoadedModel needs BENCHMARK_WARMUP_CALLS.
ORVANE_MODULE("orvane.inference.orvane_manager", m) {
  namespace manager = orvane::inference::orvane_manager;
  // Binding this_module first lets call-time readers of this module's names find this module
  // object.
  manager::this_module.bind(m);
  m.attr("logging") = py::module_::import("logging");
  m.attr("os") = py::module_::import("os");
  // import_into copies each listed name from the source module onto m under the same name.
  PythonModule("pathlib").import_into(m, {"Path"});
  PythonModule("typing").import_into(m, {"List", "Callable", "Union", "Tuple", "Optional", "Dict"});
  m.attr("np") = py::module_::import("numpy");
  PythonModule("orvane.common.data_classes.inferencer_benchmark_result")
      .import_into(m, {"ModelBenchmarks"});
  PythonModule("orvane.common.enums.framework_type").import_into(m, {"FrameworkType"});
  PythonModule("orvane.common.enums.inference_hardware").import_into(m, {"InferenceHardware"});
  // These exception classes are what load's checks raise, looked up by name when a check fails.
  PythonModule("orvane.common.exceptions")
      .import_into(m, {"EmptyInputValue", "FrameworkNotSupportedError", "InvalidInputDimensions",
                       "InvalidInferenceHardware", "CheckpointFileDoesNotExistError",
                       "InvalidStaticBatchSize", "OrvaneError", "InvalidLoggingLevel",
                       "ModelFrameworkDetectionError"});
  PythonModule("orvane.common.framework_detection").import_into(m, {"FrameworkDetector"});
  PythonModule("orvane.common.logger_factory")
      .import_into(m, {"LoggerManager", "VALID_LOGGING_VERBOSITY_INPUTS"});
  PythonModule("orvane.frameworks.base_inferencer")
      .import_into(m, {"BaseInferencer", "BENCHMARK_WARMUP_CALLS", "BENCHMARK_DURATION"});
  PythonModule("orvane.inference.config").import_into(m, {"GPU_PRESENT"});
  PythonModule("orvane.inference.inferencer_factory").import_into(m, {"InferencerFactory"});

  // The package logger: created at DEBUG on first import; every load sets its level.
  m.attr("orvane_logger") =
      m.attr("LoggerManager")
          .attr("get_and_update_logger")(py::arg("logger_name") = "Orvane",
                                         py::arg("log_level") = m.attr("logging").attr("DEBUG"));

  // The warmup default is fixed from BENCHMARK_WARMUP_CALLS as bound right now; rebinding that
  // name later does not change it.
  m.attr("LoadedModel") = manager::build_loaded_model(m.attr("BENCHMARK_WARMUP_CALLS"));
  m.attr("Orvane") = manager::build_orvane();
  // The module-level load is the same attribute as Orvane.load, so both run the same code.
  m.attr("load") = m.attr("Orvane").attr("load");
}

}  // namespace orvane::inference::orvane_manager
