// The package root `orvane`. Modules imported while the root is still running
// read names from it (the enumerations and GPU_PRESENT while the manager is
// imported; NUM_OF_CPUS, orvane_logger and more when a back-end is loaded), so
// each name is bound before the first import that needs it.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "binding/python_module.hpp"

namespace orvane {

namespace py = pybind11;
using orvane::binding::builtin;
using orvane::binding::PythonModule;

ORVANE_MODULE("orvane", m) {
  // The first import of the configuration module probes the machine.
  PythonModule("orvane.inference.config")
      .import_into(m, {"NUM_OF_CPUS", "NUM_OF_GPUS", "GPU_PRESENT"});
  m.attr("orvane_version") = PythonModule("orvane.version").import("version");

  if (py::bool_(m.attr("GPU_PRESENT"))) {
    // Without a usable TensorRT the session simply runs without it.
    try {
      m.attr("trt") = py::module_::import("tensorrt");
    } catch (py::error_already_set&) {
      builtin("print")(
          "GPU initialization: TensorRT is not installed. CUDA will not be initialized for the "
          "current Orvane session.");
    }
  }

  PythonModule("orvane.common.enums.framework_type").import_into(m, {"FrameworkType"});
  PythonModule("orvane.common.enums.inference_hardware").import_into(m, {"InferenceHardware"});
  PythonModule("orvane.common.enums.benchmark_mode")
      .import_into(m, {"BenchmarkMode", "TRTBenchmarkMode"});

  PythonModule("orvane.inference.orvane_manager")
      .import_into(m, {"Orvane", "load", "orvane_logger", "LoadedModel"});

  m.attr("orvane_logger")
      .attr("info")(py::str("Orvane was successfully imported with {} CPUS and {} GPUS.")
                        .format(m.attr("NUM_OF_CPUS"), m.attr("NUM_OF_GPUS")));

  m.attr("__version__") = m.attr("orvane_version");
  py::list public_names;
  for (const char* name : {"Orvane", "load", "FrameworkType", "InferenceHardware", "BenchmarkMode",
                           "TRTBenchmarkMode", "__version__", "LoadedModel"}) {
    public_names.append(name);
  }
  m.attr("__all__") = public_names;
}

}  // namespace orvane
