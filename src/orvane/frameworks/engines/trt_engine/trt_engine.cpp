// orvane.frameworks.engines.trt_engine: the TensorRT engine runner and its
// companions. Initialising the module imports TensorRT (unguarded), the CUDA
// wrapper and PyTorch (guarded: their absence is logged and recorded in load
// flags), and defines the classes only when TensorRT could be set up on a
// machine with a GPU.
#include <regex>
#include <string>

#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/engines/engine_utils/torch_dtypes.hpp"
#include "orvane/frameworks/engines/trt_engine/members.hpp"

namespace py = pybind11;
using orvane::binding::ClassBuilder;
using orvane::binding::import_attr;
using orvane::binding::PythonModule;
using orvane::binding::raise_builtin;
using namespace orvane::frameworks::trt_engine;

namespace {

// Docstring of the default_stream property, which returns the stream of the first entry of
// trt_engine_bindings rather than any stream owned by the TensorRT runtime.
constexpr const char* kDefaultStreamDoc =
    "This is the TRTBindingManager's default stream, not the runtime's! We just use the 0'th "
    "stream.";
constexpr const char* kForwardPassDoc =
    "Runs a forward pass on the model, without copying the input/output tensors.\n"
    "The inputs and outputs should be copied in advance.";
constexpr const char* kIsDynamicDoc =
    "A method for checking if an input or output is of dynamic size (marked by '-1' in the shape "
    "tensor).";

// Major and minor version of a torch version text. Local builds and
// pre-releases ("2.14.1+cu130", "1.13.0a0", "2.0") keep their leading
// numbers; a text without any reads as 0.0 (GPU outputs are then refused),
// with a warning, rather than failing the module.
std::pair<long, long> torch_version(const std::string& text) {
  // Static, so it is compiled once per process; it matches optional leading whitespace, the major
  // number and, optionally, a dot and the minor number, and ignores everything after, so
  // "1.13.0a0" gives 1 and 13.
  static const std::regex pattern(R"(^\s*(\d+)(?:\.(\d+))?)");
  std::smatch match;
  // find returns npos when there is no '+', and substr then keeps the whole text; "2.14.1+cu130"
  // becomes "2.14.1" before matching.
  const std::string release = text.substr(0, text.find('+'));
  // Fails only when the text does not start with digits after optional whitespace, such as "dev"
  // or an empty version.
  if (!std::regex_search(release, match, pattern)) {
    this_module.global("logger").attr("warning")("Could not read the torch version '" + text +
                                                 "'; treating it as 0.0");
    return {0, 0};
  }
  // Group 2 is optional: "2.0" gives (2, 0), and "3" gives (3, 0) because the minor group did not
  // match.
  return {std::stol(match[1].str()), match[2].matched ? std::stol(match[2].str()) : 0};
}

// The unpickler of pickled checkpoints: a checkpoint holds one dict of text
// and bytes, so every global it names is refused before anything is built,
// except the one that pickle protocols 0 to 2 use to spell bytes.
py::object build_engine_unpickler() {
  // pickle calls find_class for every global a pickle names, so overriding it on a
  // pickle.Unpickler subclass decides what a checkpoint can reach.
  return ClassBuilder(kModule, "_EngineUnpickler")
      .base(import_attr("pickle", "Unpickler"))
      .method(
          "find_class",
          [](py::object, py::object module, py::object name) -> py::object {
            // Both parts are compared by Python equality, and the real _codecs.encode is returned
            // so that protocol 0 to 2 bytes decode normally.
            if (module.equal(py::str("_codecs")) && name.equal(py::str("encode")))
              return import_attr("_codecs", "encode");
            // Any other pair is reported by module and name, and no object is returned for it.
            this_module.raise(
                "FailedToLoadCheckpointError",
                py::str("Expected a pickled dict object, but the checkpoint refers to {}.{}. "
                        "This is not a valid TensorRT checkpoint.")
                    .format(module, name));
          },
          py::arg("module"), py::arg("name"))
      .build();
}

// Returns true only when TensorRT imported, its plugins initialised and GPU_PRESENT is true; a
// missing package or a missing GPU is logged and returns false, and any other Python error
// propagates and fails the module import.
bool set_up_tensorrt(py::module_& m) {
  try {
    m.attr("trt") = py::module_::import("tensorrt");
    // Registers TensorRT's bundled plugins with no logger and the empty plugin namespace.
    m.attr("trt").attr("init_libnvinfer_plugins")(py::none(), "");
    m.attr("trt").attr("get_plugin_registry")();
    // The missing GPU is raised as AssertionError so that it reaches the same handler as import
    // failures and is matched below.
    if (!py::bool_(m.attr("GPU_PRESENT"))) {
      raise_builtin(PyExc_AssertionError,
                    "A GPU is not available, therefore TensorRT models cannot be used.");
    }
    // These are set only after every step above has succeeded; the logger and capturer start as
    // None and are created later.
    m.attr("_TRT_LOADED_SUCCESSFULLY") = true;
    m.attr("global_trt_logger") = py::none();
    m.attr("global_log_capturer") = py::none();
    return true;
  } catch (py::error_already_set& error) {
    // OSError covers a shared library that fails to load and carries no name attribute, so the
    // message then ends in "None"; ImportError also matches ModuleNotFoundError.
    if (error.matches(PyExc_OSError) || error.matches(PyExc_ImportError)) {
      py::object name = py::getattr(error.value(), "name", py::none());
      m.attr("logger").attr("warning")(
          py::str("Skipping TensorRT import, missing backend package: ") + py::str(name));
      return false;
    }
    if (error.matches(PyExc_AssertionError)) {
      m.attr("logger").attr("warning")(py::str("Skipping TensorRT Loading: no visible GPU: ") +
                                       py::str(error.value()));
      return false;
    }
    // For example, an error raised by the plugin initialisation is re-raised unchanged.
    throw;
  }
}

// Both tables are set to empty dicts before the import, so they exist even when torch is absent.
void set_up_torch(py::module_& m) {
  m.attr("numpy_to_torch_dtype_dict") = py::dict();
  m.attr("torch_to_numpy_dtype_dict") = py::dict();
  try {
    m.attr("torch") = py::module_::import("torch");
    // Example: "2.1.0+cu121" sets TORCH_MAJ to 2 and TORCH_MIN to 1.
    auto [major, minor] =
        torch_version(py::str(m.attr("torch").attr("__version__")).cast<std::string>());
    m.attr("TORCH_MAJ") = major;
    m.attr("TORCH_MIN") = minor;
    py::dict to_torch =
        orvane::frameworks::engines::numpy_to_torch_table(m.attr("np"), m.attr("torch"));
    py::dict to_numpy;
    // Each torch dtype maps back to its numpy key; when two numpy keys map to the same torch
    // dtype, the key iterated last wins.
    for (auto item : to_torch) to_numpy[item.second] = item.first;
    m.attr("numpy_to_torch_dtype_dict") = to_torch;
    m.attr("torch_to_numpy_dtype_dict") = to_numpy;
    // This import is inside the try, so an ImportError here also takes the fallback: TORCH_MAJ and
    // TORCH_MIN become 0 while the dtype tables stay filled.
    PythonModule("orvane.frameworks.engines.engine_utils.trt_engine_binding")
        .import_into(m, {"TRTEngineBindings", "TRTBindingManager"});
  } catch (py::error_already_set& error) {
    // Only ImportError and its subclasses are tolerated; any other failure while reading torch
    // aborts the module import.
    if (!error.matches(PyExc_ImportError)) throw;
    m.attr("TORCH_MAJ") = 0;
    m.attr("TORCH_MIN") = 0;
  }
}

}  // namespace

namespace orvane::frameworks::trt_engine {

py::object build_runner_class() {
  py::none none;
  // Evaluated once when the class is built, so every runner without an output_device shares this
  // CPU member as its default.
  py::object cpu = this_module.global("InferenceHardware").attr("CPU");
  return ClassBuilder(kModule, "ArdelTRTEngineRunner")
      .method(
          "__init__", &runner_init, py::arg("trt_ckpt_path"), py::arg("device") = 0,
          py::arg("inference_dtype") = none, py::arg("optimization_profile") = 0,
          py::arg("assert_cross_hardware_coherency") = false, py::arg("verbosity") = none,
          py::arg("profiling") = false, py::arg("num_bindings") = 1, py::arg("output_device") = cpu,
          py::doc(
              "Loads a TensorRT engine on one GPU, allocates its binding sets and runs it once."))
      .property(
          "default_stream",
          [](py::object self) {
            // Binding set 0 only; an empty trt_engine_bindings raises IndexError here.
            return py::list(self.attr("trt_engine_bindings"))[0].attr("stream");
          },
          py::doc(kDefaultStreamDoc))
      .property(
          "num_binding_sets",
          [](py::object self) { return self.attr("_binding_manager").attr("num_binding_sets"); },
          py::doc("The number of binding sets."))
      .method("x_does_not_match_current_engine_binding_shapes", &shapes_differ, py::arg("x"),
              py::arg("binding_index"),
              py::doc("Whether an input's shape differs from the execution context's current one."))
      .method("_setup_trt_logger", &setup_trt_logger, py::arg("severity"))
      .method("_get_initial_host_inputs", &initial_host_inputs, py::arg("input_binding_indices"))
      .method("_copy_input_to_binding", &copy_input_to_binding, py::arg("x"),
              py::arg("binding_index") = 0)
      .method("_copy_host_inputs_to_device_inputs", &copy_host_inputs, py::arg("x"),
              py::arg("binding_index") = 0)
      .method("_copy_device_inputs_to_device_inputs", &copy_device_inputs, py::arg("x"),
              py::arg("binding_index") = 0)
      .method("_copy_device_bindings_to_host", &copy_device_bindings_to_host,
              py::arg("telemetry_dict") = none, py::arg("synchronize") = true,
              py::arg("binding_index") = 0)
      .method("_copy_outputs_to_binding", &copy_outputs_to_binding, py::arg("binding_index") = 0,
              py::arg("telemetry_dict") = none, py::arg("synchronize") = false)
      .method("_async_forward_pass", &async_forward_pass, py::arg("x"), py::kw_only(),
              py::arg("binding_index") = none)
      .method("take_next_binding_index", &take_next_binding_index,
              py::doc("The next binding set of the rotation."))
      .method("_forward_pass", &forward_pass, py::kw_only(), py::arg("synchronize") = true,
              py::arg("binding_index") = 0, py::doc(kForwardPassDoc))
      .fast_method("run", run_function())
      .method(
          "is_dynamic", [](py::object, py::object shape) { return is_dynamic(shape); },
          py::arg("shape"), py::doc(kIsDynamicDoc))
      .method("_verify_succesful_engine_load", &verify_engine_load, py::arg("engine"))
      .method("load_engine", &load_engine, py::arg("filename"),
              py::doc("Reads a native or pickled TensorRT checkpoint and deserializes its engine."))
      .method("get_random_inputs", &random_inputs, py::arg("engine"), py::arg("context"),
              py::arg("input_binding_idxs"),
              py::doc("Random example inputs for the given input bindings."))
      .property(
          "layers_dataframe",
          [](py::object self) {
            // Requires the execution context to carry a profiler, which holds the per-layer table.
            return self.attr("execution_context").attr("profiler").attr("layers_dataframe");
          },
          py::doc("The per-layer time table of the execution context's profiler."))
      .property(
          "input_binding_idxs",
          [](py::object self) {
            // Taken from binding set 0, as are the output indices below.
            return py::list(self.attr("trt_engine_bindings"))[0].attr("input_binding_indices");
          },
          py::doc("The engine binding indices of the inputs (binding set 0)."))
      .property(
          "output_binding_idxs",
          [](py::object self) {
            return py::list(self.attr("trt_engine_bindings"))[0].attr("output_binding_indices");
          },
          py::doc("The engine binding indices of the outputs (binding set 0)."))
      .method("__del__", &runner_finalise)
      .method(
          "destroy",
          [](py::object self) {
            // CUDA is a module global only when orvane.common.cuda_helper imported at module
            // initialisation.
            this_module.global("CUDA").attr("destroyContext")(self.attr("device_context"));
          },
          py::doc("Synchronises the runner's CUDA context."))
      .static_method("is_using_trt_7", &is_using_trt_7,
                     py::doc("Whether the installed TensorRT is a 7.x release."))
      .static_method(
          "trt_dtype_to_np_type",
          [](py::object trt_dtype) {
            // Uses the unguarded tensorrt global rather than trt; nptype gives the numpy scalar
            // type, and np.dtype turns it into a dtype.
            return this_module.global("np").attr("dtype")(
                this_module.global("tensorrt").attr("nptype")(trt_dtype));
          },
          py::arg("trt_dtype"), py::doc("The numpy dtype of a TensorRT data type."))
      .build();
}

}  // namespace orvane::frameworks::trt_engine

ORVANE_MODULE("orvane.frameworks.engines.trt_engine", m) {
  // Binding comes first, because the helpers above read module globals through this_module.
  this_module.bind(m);
  for (const char* name : {"logging", "os", "pickle", "sys", "threading"})
    m.attr(name) = py::module_::import(name);
  PythonModule("collections").import_into(m, {"OrderedDict"});
  PythonModule("typing").import_into(m, {"Tuple", "List", "Optional", "Dict", "Any", "Union"});
  m.attr("np") = py::module_::import("numpy");
  m.attr("tensorrt") = py::module_::import("tensorrt");
  m.attr("InferenceHardware") = PythonModule("orvane").import("InferenceHardware");
  m.attr("FailedToLoadCheckpointError") =
      PythonModule("orvane.common.exceptions").import("FailedToLoadCheckpointError");
  m.attr("LoggerManager") = PythonModule("orvane.common.logger_factory").import("LoggerManager");
  PythonModule("orvane.common.utils").import_into(m, {"CaptureWrites", "CPUTimer", "GPUTimer"});
  PythonModule("orvane.inference.config").import_into(m, {"TRT_VERSION", "GPU_PRESENT"});
  m.attr("DEFAULT_TRT_LOGGING_VERBOSITY") = m.attr("logging").attr("WARNING");
  // A logger named "tensorrt" at WARNING, which receives every warning this file logs.
  m.attr("logger") = m.attr("LoggerManager")
                         .attr("get_and_update_logger")(
                             "tensorrt", "log_level"_a = m.attr("DEFAULT_TRT_LOGGING_VERBOSITY"));
  // Both flags start false, so they exist even when initialisation returns early below.
  m.attr("_TRT_LOADED_SUCCESSFULLY") = false;
  m.attr("_PYCUDA_LOADED_SUCCESSFULLY") = false;
  try {
    m.attr("CUDA") = PythonModule("orvane.common.cuda_helper").import("CUDA");
    m.attr("_PYCUDA_LOADED_SUCCESSFULLY") = true;
  } catch (py::error_already_set& error) {
    // Only a missing module is tolerated; any other error raised while importing cuda_helper
    // aborts the module import.
    if (!error.matches(PyExc_ModuleNotFoundError)) throw;
    m.attr("logger").attr("warning")(
        "problem importing package: \"pycuda\" (this will effect execution only if using pycuda)");
  }
  // Without TensorRT or a GPU, the module keeps its imports and flags but defines none of the
  // classes below.
  if (!set_up_tensorrt(m)) return;
  // Guards the creation of the process-wide TensorRT logger and capturer.
  m.attr("_global_logger_lock") = m.attr("threading").attr("Lock")();
  // An RLock, so a thread that already holds it can acquire it again without deadlocking.
  m.attr("_standard_error_lock") = m.attr("threading").attr("RLock")();
  m.attr("_EngineUnpickler") = build_engine_unpickler();
  set_up_torch(m);
  m.attr("TRTExecutionHandle") = build_execution_handle_class();
  m.attr("AsyncExecutionHandle") = build_async_handle_class();
  m.attr("ArdelTRTEngineRunner") = build_runner_class();
  // The logger and profiler subclass trt.ILogger and trt.IProfiler, so they need the trt set by
  // set_up_tensorrt.
  m.attr("ArdelTRTEngineLogger") = build_logger_class(m.attr("trt").attr("ILogger"));
  m.attr("OrvaneTRTProfiler") = build_profiler_class(m.attr("trt").attr("IProfiler"));
}
