// The package root `orvane`. Modules imported while the root is still running
// read names from it (the enumerations and GPU_PRESENT while the manager is
// imported; NUM_OF_CPUS, orvane_logger and more when a back-end is loaded), so
// each name is bound before the first import that needs it.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"

namespace py = pybind11;
using orvane::binding::builtin;
using orvane::binding::import_attr;

ORVANE_MODULE("orvane", m) {
  // The first import of the configuration module probes the machine.
  for (const char* name : {"NUM_OF_CPUS", "NUM_OF_GPUS", "GPU_PRESENT"}) {
    m.attr(name) = import_attr("orvane.inference.config", name);
  }
  m.attr("orvane_version") = import_attr("orvane.version", "version");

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

  m.attr("FrameworkType") = import_attr("orvane.common.enums.framework_type", "FrameworkType");
  m.attr("InferenceHardware") =
      import_attr("orvane.common.enums.inference_hardware", "InferenceHardware");
  m.attr("BenchmarkMode") = import_attr("orvane.common.enums.benchmark_mode", "BenchmarkMode");
  m.attr("TRTBenchmarkMode") =
      import_attr("orvane.common.enums.benchmark_mode", "TRTBenchmarkMode");

  for (const char* name : {"Orvane", "load", "orvane_logger", "LoadedModel"}) {
    m.attr(name) = import_attr("orvane.inference.orvane_manager", name);
  }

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
