// orvane.inference.config: the machine the process runs on, probed once when
// the module is first imported (CPU cores, GPUs or a Jetson board, TensorRT and
// CUDA versions) and published as module constants.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "binding/python_module.hpp"
#include "binding/scope_exit.hpp"

namespace orvane::inference {

namespace py = pybind11;
using orvane::binding::builtin;
using orvane::binding::import_attr;
using orvane::binding::PythonModule;
using orvane::binding::typing_of;

namespace {

// The module name, shared by this_module and the Config class builder.
constexpr const char* kModule = "orvane.inference.config";

// Bound to the module object at import, so that global() can resolve json, cpu_count and Config.
orvane::binding::PythonModule this_module{kModule};

// True when `error` may be swallowed by a probe: interrupts and exits are not.
bool ordinary(py::error_already_set& error) {
  // Exception excludes KeyboardInterrupt and SystemExit, which derive only from BaseException.
  return error.matches(PyExc_Exception);
}

// Returns None when the library cannot be imported. NameError is also treated as absence. tensorrt
// is read through its `__version__`, and pycuda.driver through get_version(). Any other failure,
// such as a missing attribute, propagates.
py::object optional_library_value(const char* module, bool call_get_version) {
  try {
    py::object library = py::module_::import(module);
    return call_get_version ? library.attr("get_version")() : library.attr("__version__");
  } catch (py::error_already_set& error) {
    // ModuleNotFoundError is an ImportError; anything else is a real fault.
    if (error.matches(PyExc_ImportError) || error.matches(PyExc_NameError)) return py::none();
    throw;
  }
}

// GPUtil is consulted only when the jtop probe raised an ordinary exception. If jtop runs but ok()
// is false, no further probe runs and the GPU count stays 0.
py::object get_hardware_information() {
  long number_of_gpus = 0;
  bool running_on_jetson = false;

  bool jetson_failed = false;
  try {
    py::object jtop = import_attr("jtop", "jtop");
    // jtop() is used as a context manager, so its exit runs even when the body raises.
    orvane::binding::with_statement(jtop(), [&](py::object jetson) {
      if (!py::bool_(jetson.attr("ok")())) return;
      py::object stats = jetson.attr("stats");
      // default=str turns values that JSON cannot encode into their string form instead of
      // failing.
      py::object text = this_module.global("json").attr("dumps")(
          stats, py::arg("indent") = 4, py::arg("sort_keys") = true,
          py::arg("default") = builtin("str"));
      builtin("print")(py::str("Jetson stats: ") + text);
      running_on_jetson = true;
      // A Jetson board is counted as exactly one GPU.
      number_of_gpus = 1;
    });
  } catch (py::error_already_set& error) {
    // Interrupts and exits escape the probe. Other errors only switch the probe over to GPUtil.
    if (!ordinary(error)) throw;
    jetson_failed = true;
  }

  if (jetson_failed) {
    try {
      // The GPU count is the length of GPUtil's list. If that call fails, the count stays 0.
      number_of_gpus = py::len(py::module_::import("GPUtil").attr("getGPUs")());
    } catch (py::error_already_set& error) {
      if (!ordinary(error)) throw;
    }
  }

  py::object trt_version = optional_library_value("tensorrt", false);
  py::object cuda_version = optional_library_value("pycuda.driver", true);

  // psutil's cpu_count returns None when it cannot determine a count.
  py::object number_of_cpus = this_module.global("cpu_count")(py::arg("logical") = false);
  // Some virtual machines and containers do not report physical cores; the
  // package must still import there, so the logical count stands in.
  if (number_of_cpus.is_none()) number_of_cpus = this_module.global("cpu_count")();
  // The last fallback is 1, so number_of_cpus is never None.
  if (number_of_cpus.is_none()) number_of_cpus = py::int_(1);
  return this_module.global("Config")(
      py::arg("number_of_cpus") = number_of_cpus, py::arg("number_of_gpus") = number_of_gpus,
      py::arg("running_on_jetson") = running_on_jetson, py::arg("trt_version") = trt_version,
      py::arg("cuda_version") = cuda_version);
}

}  // namespace

// json and cpu_count must be present on the module before the probe call further down reads them.
ORVANE_MODULE("orvane.inference.config", m) {
  this_module.bind(m);
  m.attr("json") = py::module_::import("json");
  PythonModule("psutil").import_into(m, {"cpu_count"});
  PythonModule("orvane.common.abstractions.schema").import_into(m, {"Schema"});

  py::object integer = builtin("int");
  py::object triple = typing_of("Tuple", py::make_tuple(integer, integer, integer));
  py::set supported;
  // Builds the set {(11,1,0), …, (11,7,0)}, seven tuples in all. A reported CUDA version such as
  // (11,4,0) is in the set; (12,0,0) is not.
  for (int minor = 1; minor <= 7; ++minor) supported.add(py::make_tuple(11, minor, 0));

  m.attr("Config") =
      orvane::binding::ClassBuilder(kModule, "Config")
          .base(m.attr("Schema"))
          .field("number_of_cpus", integer, py::int_(0))
          .field("number_of_gpus", integer, py::int_(0))
          .field("running_on_jetson", builtin("bool"), py::bool_(false))
          .field("supported_tensorrt_cuda_versions", typing_of("Set", py::make_tuple(triple)),
                 supported)
          .field("trt_version", typing_of("Optional", py::make_tuple(builtin("str"))), py::none())
          .field("cuda_version", typing_of("Optional", py::make_tuple(triple)), py::none())
          .property(
              "gpu_present",
              [](py::object self) {
                // Casting to int and comparing gives True only for a count of at least 1; a count
                // of 0 gives False.
                return self.attr("number_of_gpus").cast<py::int_>() > py::int_(0);
              },
              py::doc("Whether the machine has a GPU."))
          .build();

  orvane::binding::define_function(
      m, "get_hardware_information", &get_hardware_information,
      py::doc("Probes the machine: CPU cores, GPUs, Jetson board, TensorRT and CUDA versions."));

  // The probe runs once, at import time. The constants below are snapshots and do not change
  // afterwards.
  py::object config = m.attr("get_hardware_information")();
  m.attr("_config") = config;
  m.attr("NUM_OF_CPUS") = config.attr("number_of_cpus");
  m.attr("NUM_OF_GPUS") = config.attr("number_of_gpus");
  m.attr("RUNNING_ON_JETSON") = config.attr("running_on_jetson");
  // GPU_PRESENT is stored as a plain bool rather than as the property object.
  m.attr("GPU_PRESENT") = py::bool_(config.attr("gpu_present"));
  m.attr("SUPPORTED_TENSORRT_CUDA_VERSIONS") = config.attr("supported_tensorrt_cuda_versions");
  m.attr("TRT_VERSION") = config.attr("trt_version");
  m.attr("CUDA_VERSION") = config.attr("cuda_version");
}

}  // namespace orvane::inference
