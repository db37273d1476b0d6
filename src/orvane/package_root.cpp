// The package root `orvane`: binds, in order, the names that modules loaded
// later read from the root while its import is still in progress.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"

namespace py = pybind11;
using orvane::binding::import_attr;

ORVANE_MODULE("orvane", m) {
  py::module_ config = py::module_::import("orvane.inference.config");
  for (const char* name : {"NUM_OF_CPUS", "NUM_OF_GPUS", "GPU_PRESENT"}) {
    m.attr(name) = config.attr(name);
  }
  py::object version = import_attr("orvane.version", "version");
  m.attr("orvane_version") = version;
  m.attr("FrameworkType") = import_attr("orvane.common.enums.framework_type", "FrameworkType");
  m.attr("InferenceHardware") =
      import_attr("orvane.common.enums.inference_hardware", "InferenceHardware");
  m.attr("BenchmarkMode") = import_attr("orvane.common.enums.benchmark_mode", "BenchmarkMode");
  m.attr("TRTBenchmarkMode") =
      import_attr("orvane.common.enums.benchmark_mode", "TRTBenchmarkMode");
  m.attr("__version__") = version;
}
