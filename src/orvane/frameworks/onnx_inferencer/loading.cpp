// Session creation, load verification and release of OnnxInferencer.
#include <string>

#include "binding/class_builder.hpp"
#include "binding/paths.hpp"
#include "binding/python_calls.hpp"
#include "orvane/frameworks/onnx_inferencer/members.hpp"

namespace orvane::frameworks::onnx_inferencer {

namespace {

constexpr const char* kCpuProvider = "CPUExecutionProvider";
constexpr const char* kCudaProvider = "CUDAExecutionProvider";
constexpr const char* kProfilingWarning =
    "You have specified \"profiling=True\" thus runtime latency will be affected! Please do not "
    "use this engine for benchmarks.";
constexpr const char* kNoCudaProvider =
    "Failed to load onnxruntime model on the GPU - CUDAExecutionProvider not available";
constexpr const char* kRuntimeNotLoaded =
    "Attempting to run inference on ONNX model, but the onnxruntime module is not loaded. Please "
    "reinstall onnxrutime";
constexpr const char* kBrokenInstallation =
    "Onnxruntime (or onnxruntime-gpu) installation seems to be broken. Please reinstall (pip "
    "install -I onnxruntime[-gpu]).";

// Python ==, so members of InferenceHardware compare by the enum's own equality.
bool equals(py::handle a, py::handle b) {
  return a.equal(b);
}

// list(items): always a new list, never the session's own.
py::list new_list(py::handle items) {
  // Returns a new reference, or NULL with the Python error set, which error_already_set turns into
  // a C++ exception.
  PyObject* list = PySequence_List(items.ptr());
  if (!list) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}

// Steps of session creation; every failure is mapped by load_model.
void create_session(py::handle self) {
  py::object onnx_rt = this_module.global("onnx_rt");
  py::object hardware_enum = this_module.global("InferenceHardware");

  // Options are created only when the caller gave none, so caller-supplied options keep their own
  // optimisation level.
  if (self.attr("sess_options").is_none()) {
    py::object options = onnx_rt.attr("SessionOptions")();
    self.attr("sess_options") = options;
    options.attr("graph_optimization_level") =
        onnx_rt.attr("GraphOptimizationLevel").attr("ORT_ENABLE_ALL");
  }
  py::object options = self.attr("sess_options");
  // Profiling also changes options that the caller supplied.
  if (py::bool_(self.attr("profiling"))) {
    log(self, "warning", py::str(kProfilingWarning));
    options.attr("enable_profiling") = true;
    options.attr("use_deterministic_compute") = true;
  }
  log(self, "debug",
      py::str("Available Providers: {}.").format(onnx_rt.attr("get_available_providers")()));

  // Reset to an empty list, so a hardware value that is neither CPU nor GPU reaches the check
  // below with no provider.
  self.attr("_onnxruntime_session_providers") = py::list();
  py::object hardware = self.attr("_inference_hardware");
  if (equals(hardware, hardware_enum.attr("CPU"))) {
    // CPU runs use NUM_OF_CPUS intra-op threads and sequential execution.
    options.attr("intra_op_num_threads") = this_module.global("NUM_OF_CPUS");
    options.attr("execution_mode") = onnx_rt.attr("ExecutionMode").attr("ORT_SEQUENTIAL");
    py::list providers;
    providers.append(kCpuProvider);
    self.attr("_onnxruntime_session_providers") = providers;
    if (py::bool_(this_module.global("GPU_PRESENT"))) {
      log(self, "info", py::str("Orvane utilizing the CPU although a GPU is available."));
    }
  } else if (equals(hardware, hardware_enum.attr("GPU"))) {
    // GPU needs both GPU_PRESENT and a listed CUDA provider; when either is missing the load fails
    // rather than falling back to CPU.
    if (py::bool_(this_module.global("GPU_PRESENT")) &&
        onnx_rt.attr("get_available_providers")().contains(kCudaProvider)) {
      py::list providers;
      providers.append(kCudaProvider);
      self.attr("_onnxruntime_session_providers") = providers;
    } else {
      log(self, "error", py::str(kNoCudaProvider));
      this_module.raise("InvalidInferenceHardware", py::str(kNoCudaProvider));
    }
  }
  if (py::len(self.attr("_onnxruntime_session_providers")) == 0) {
    py::str message =
        py::str("Couldn't find an onnxruntime execution provider for inference hardware {}")
            .format(hardware);
    this_module.raise("InvalidInferenceHardware", message);
  }

  // A path goes to the runtime's native open, which would stop at a NUL and
  // read another file; a serialized model (bytes) is taken as it is.
  py::object checkpoint = self.attr("_checkpoint_file");
  if (base_inferencer::is_checkpoint_path(checkpoint)) binding::native_path(checkpoint);
  self.attr("sess") = onnx_rt.attr("InferenceSession")(
      self.attr("_checkpoint_file"), py::arg("sess_options") = options,
      py::arg("providers") = self.attr("_onnxruntime_session_providers"));
  py::object session = self.attr("sess");
  py::list inputs = new_list(session.attr("get_inputs")());
  self.attr("inputs_specifications") = inputs;
  self.attr("outputs_specifications") = new_list(session.attr("get_outputs")());
  // Counted from the new list, so it equals the number of input specifications stored.
  self.attr("inputs_count") = py::len(inputs);
}

}  // namespace

void load_model(py::handle self) {
  // The readability check runs before anything is created; errors from session creation named
  // InvalidArgument get the prefix shown.
  base_inferencer::refuse_unreadable_checkpoint(self.attr("_checkpoint_file"));
  base_inferencer::load_mapping_errors(this_module,
                                       {"Invalid argument for ONNX model: ", {"InvalidArgument"}},
                                       [&] { create_session(self); });
}

void assert_loaded_successfully(py::handle self) {
  // Python's private-name mangling gives
  // "_OnnxInferencer__warn_if_runtime_compiled_for_wrong_hardware"; it is computed once.
  static const std::string warn =
      binding::mangle("OnnxInferencer", "__warn_if_runtime_compiled_for_wrong_hardware");
  self.attr(warn.c_str())(self.attr("_inference_hardware"));
  py::object check = self.attr("_assert_checkpoint_component");
  // The hardware warning runs first, then each component is checked in the order create_session
  // sets it.
  check(self.attr("sess_options"), "Failed to create ONNX session options");
  check(self.attr("sess"), "Failed to create a new ONNX inference session");
  check(self.attr("inputs_specifications"), "Failed to initialize / infer the ONNX input name");
  check(self.attr("inputs_count"), "Failed to initialize / infer the ONNX inputs count");
}

void warn_if_runtime_compiled_for_wrong_hardware(py::handle self, py::handle inference_hardware) {
  py::object hardware_enum = this_module.global("InferenceHardware");
  const bool gpu = equals(inference_hardware, hardware_enum.attr("GPU"));
  py::object modules = this_module.global("sys").attr("modules");
  // Checks sys.modules only, without importing; for GPU the message ends in "-gpu" to name that
  // package.
  if (!modules.contains("onnxruntime")) {
    std::string message = std::string(kRuntimeNotLoaded) + (gpu ? "-gpu" : "");
    this_module.raise("ModelFrameworkNotLoadedError", message);
  }
  py::object device;
  try {
    // get_device returns text such as "GPU", lowercased here; a module without get_device is
    // reported as a broken installation.
    device = modules["onnxruntime"].attr("get_device")().attr("lower")();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_AttributeError)) throw;
    binding::raise_during(this_module.global("ModelFrameworkRuntimeError"), kBrokenInstallation,
                          error.value());
  }
  // Mismatches are only logged at info; the load continues.
  if (gpu && equals(device, py::str("cpu"))) {
    log(self, "info",
        py::str("Onnxruntime compiled for CPU although the target hardware is a GPU."));
  } else if (equals(inference_hardware, hardware_enum.attr("CPU")) &&
             equals(device, py::str("gpu"))) {
    log(self, "info",
        py::str("Onnxruntime compiled for GPU although the target hardware is a CPU."));
  }
}

void dispose_all_resources(py::handle self) {
  py::object release = self.attr("_delete_instance_resource");
  // The same four attributes that assert_loaded_successfully checks, including caller-supplied
  // session options.
  for (const char* name : {"sess", "sess_options", "inputs_specifications", "inputs_count"}) {
    release(name);
  }
}

}  // namespace orvane::frameworks::onnx_inferencer
