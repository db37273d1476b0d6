// ArdelTRTEngineRunner, loading half: construction in its fixed order, the
// process-wide TensorRT logger and log capturer, reading native and pickled
// checkpoints, load verification from TensorRT's captured log, random example
// inputs and the finaliser.
#include <string>

#include "binding/python_calls.hpp"
#include "binding/raising.hpp"
#include "binding/scope_exit.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/engines/trt_engine/members.hpp"

namespace orvane::frameworks::trt_engine {

using binding::builtin;
using binding::import_attr;
using binding::raise_builtin;

namespace {

// Calls the module logger's method named by `level`, so `level` must be a logging method name such
// as "debug" or "error".
void log(const char* level, py::handle message) {
  this_module.global("logger").attr(level)(message);
}

// Raises the module's FailedToLoadCheckpointError; being [[noreturn]], callers need no return
// after it.
[[noreturn]] void raise_load_error(const std::string& message) {
  this_module.raise("FailedToLoadCheckpointError", message);
}

// `with manager: body()`, leaving the manager once on every path (its
// __exit__ never suppresses, so an error of the body propagates unchanged).
template <typename Body>
auto within(py::object manager, Body&& body) {
  // __enter__ runs before `leaving` is set up, so if entering fails, __exit__ is never called for
  // a manager that was never entered.
  manager.attr("__enter__")();
  return binding::leaving(std::forward<Body>(body), [&](const py::tuple& exit_arguments) {
    manager.attr("__exit__")(*exit_arguments);
  });
}

// open(path, "rb"), closed once on every path out of `body`.
template <typename Body>
auto with_file(py::object path, Body&& body) {
  // The file is opened outside `leaving`, so a failed open raises without trying to close a file
  // that does not exist.
  py::object file = builtin("open")(path, "rb");
  return binding::leaving([&] { return body(file); },
                          [&](const py::tuple&) { file.attr("close")(); });
}

// Deserialisation runs inside the log capturer, so TensorRT's messages about a failed load are
// collected for verify_engine_load. The result can be None, which the caller must check.
py::object deserialize(py::object self, py::object runtime, py::object serialized) {
  return within(self.attr("log_capturer"),
                [&] { return runtime.attr("deserialize_cuda_engine")(serialized); });
}

}  // namespace

// Compares the text of TRT_VERSION by prefix, so "7.1.3" gives true and "8.6.1" gives false; every
// TensorRT-7 branch in this file depends on this one test.
bool is_using_trt_7() {
  return py::str(this_module.global("TRT_VERSION")).attr("startswith")("7").cast<bool>();
}

// The first runner creates the TensorRT logger with its severity, and later runners reuse it, so
// their severity is ignored. Under TensorRT 7 each runner gets its own CaptureWrites on
// sys.__stderr__. Otherwise one shared ArdelTRTEngineLogger wrapping the logger is created once
// and reused.
void setup_trt_logger(py::object self, py::object severity) {
  py::module_ module = this_module.get();
  // Two runners built on two threads at once must still share one logger.
  py::object lock = this_module.global("_global_logger_lock");
  lock.attr("acquire")();
  // The lock is released by hand on both the error path and the normal path, so a failing
  // constructor cannot leave it held for the next runner.
  try {
    py::object trt_logger = this_module.global("global_trt_logger");
    if (trt_logger.is_none()) trt_logger = this_module.global("trt").attr("Logger")(severity);
    self.attr("trt_logger") = trt_logger;
    module.attr("global_trt_logger") = trt_logger;
    if (is_using_trt_7()) {
      self.attr("log_capturer") =
          this_module.global("CaptureWrites")(py::module_::import("sys").attr("__stderr__"));
    } else {
      py::object capturer = this_module.global("global_log_capturer");
      if (capturer.is_none()) capturer = this_module.global("ArdelTRTEngineLogger")(trt_logger);
      self.attr("log_capturer") = capturer;
      module.attr("global_log_capturer") = capturer;
    }
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
}

// Tries the pickled format first and falls back to a raw serialized engine only on
// UnpicklingError; any other unpickling error propagates. Under TensorRT 7 the runtime gets the
// plain logger and its messages are caught from stderr; otherwise the capturer itself is the
// runtime's logger.
py::object load_engine(py::object self, py::object filename) {
  base_inferencer::refuse_unreadable_checkpoint(filename);
  py::str path = py::str(filename);
  return with_file(path, [&](py::object file) -> py::object {
    py::object runtime = this_module.global("trt").attr("Runtime")(
        is_using_trt_7() ? self.attr("trt_logger") : self.attr("log_capturer"));
    py::object checkpoint;
    try {
      checkpoint = this_module.global("_EngineUnpickler")(file).attr("load")();
    } catch (py::error_already_set& error) {
      if (!error.matches(this_module.global("pickle").attr("UnpicklingError"))) throw;
      // Not a pickle: the file is the serialized engine itself.
      py::object engine = with_file(path, [&](py::object native) {
        py::object engine = deserialize(self, runtime, native.attr("read")());
        log("debug", path + py::str(" is a native checkpoint"));
        return engine;
      });
      return engine;
    }
    if (!py::isinstance<py::dict>(checkpoint)) {
      raise_load_error("Expected a pickled dict object, but unpickled and found " +
                       py::str(py::type::of(checkpoint)).cast<std::string>() +
                       ". This is not a valid TensorRT checkpoint.");
    }
    // `get` yields None both when "engine" is missing and when it maps to None, and both cases are
    // rejected here.
    py::object serialized = checkpoint.attr("get")("engine");
    if (serialized.is_none()) {
      raise_load_error("The file " + path.cast<std::string>() +
                       " is a valid pickle, but there is no serialized engine inside. Please check "
                       "your checkpoint. feel free to contact Ardel's support.");
    }
    py::object engine = deserialize(self, runtime, serialized);
    log("debug", path + py::str(" is a ardel checkpoint"));
    return engine;
  });
}

// Returns at once for a non-None engine. Otherwise it logs each captured line between separator
// bars and stops at the first line that names a known cause. For example, a line containing
// "incompatible device" selects the GPU message. Lines after the match are neither logged nor
// examined, and with no match the "unknown reason" text is raised.
void verify_engine_load(py::object self, py::object engine) {
  if (!engine.is_none()) return;
  std::string message = "Failed to load the model for an unknown reason.";
  py::object linesep = import_attr("os", "linesep");
  py::str separator = py::str("----------");
  // The capturer's accumulated text is split on os.linesep, so a trailing separator yields a final
  // empty line, which is logged too.
  for (py::handle line : self.attr("log_capturer").attr("output").attr("split")(linesep)) {
    py::list pieces;
    for (py::handle piece :
         {linesep, py::object(separator), linesep, py::reinterpret_borrow<py::object>(line),
          linesep, py::object(separator), linesep})
      pieces.append(piece);
    // Joining the pieces with ", " gives output such as "\n, ----------, \n, <line>, \n,
    // ----------, \n".
    log("error", py::str(", ").attr("join")(pieces));
    const std::string text = py::str(line).cast<std::string>();
    if (text.find("tag does not match") != std::string::npos) {
      message = "The checkpoint is not compatible with this version of TensorRT: (" +
                py::str(this_module.global("TRT_VERSION")).cast<std::string>() + ").";
      break;
    }
    if (text.find("incompatible device") != std::string::npos) {
      message = "The checkpoint provided was compiled for a different GPU.";
      break;
    }
  }
  raise_load_error(message);
}

// Each input takes its shape from the execution context. A dynamic shape is replaced by element 1
// of get_profile_shape, which in TensorRT is the optimum among (min, opt, max) for the selected
// profile. Values come from np.random.random in [0, 1) cast to the binding dtype, so integer
// inputs all become 0.
py::list random_inputs(py::object self, py::object engine, py::object context,
                       py::object input_binding_idxs) {
  py::object trt = this_module.global("trt");
  py::object np = this_module.global("np");
  py::list inputs;
  for (py::handle index : input_binding_idxs) {
    py::object input_shape = context.attr("get_binding_shape")(index);
    py::object dtype = trt.attr("nptype")(engine.attr("get_binding_dtype")(index));
    if (is_dynamic(input_shape)) {
      py::list profile_shapes =
          engine.attr("get_profile_shape")(self.attr("optimization_profile_number"), index);
      input_shape = profile_shapes[1];
    }
    py::tuple shape = py::tuple(input_shape);
    inputs.append(np.attr("random").attr("random")(shape).attr("astype")(dtype));
  }
  return inputs;
}

// Draws one random input set per binding set, calling through `self` so an override of
// get_random_inputs is used. `input_binding_indices` must have at least num_binding_sets entries,
// indexed 0..sets-1.
py::list initial_host_inputs(py::object self, py::object input_binding_indices) {
  py::list inputs;
  const long sets = self.attr("num_binding_sets").cast<long>();
  for (long k = 0; k < sets; ++k) {
    inputs.append(self.attr("get_random_inputs")(
        self.attr("engine"), self.attr("execution_context"), input_binding_indices[py::int_(k)]));
  }
  return inputs;
}

void runner_init(py::object self, py::object trt_ckpt_path, py::object device,
                 py::object inference_dtype, py::object optimization_profile,
                 py::object /*assert_cross_hardware_coherency*/, py::object verbosity,
                 py::object profiling, py::object num_bindings, py::object output_device) {
  // A None verbosity falls back to the module default before the "tensorrt" logger is updated. The
  // severity below is then read from the updated logger's level.
  py::object level =
      verbosity.is_none() ? this_module.global("DEFAULT_TRT_LOGGING_VERBOSITY") : verbosity;
  this_module.global("LoggerManager").attr("get_and_update_logger")("tensorrt", level);
  py::object severity = this_module.global("ArdelTRTEngineLogger")
                            .attr("get_trt_severity_from_python_verbosity")(
                                this_module.global("logger").attr("level"));
  self.attr("_setup_trt_logger")("severity"_a = severity);
  self.attr("_inference_dtype") = inference_dtype;
  self.attr("_device_id") = device;
  // The PyCUDA check comes after logger setup and before any CUDA call.
  if (!py::bool_(this_module.global("_PYCUDA_LOADED_SUCCESSFULLY"))) {
    raise_builtin(PyExc_EnvironmentError, "PyCUDA is required to run TensorRT engines");
  }
  // Under TensorRT 7 the engine's errors reach the process's standard-error
  // descriptor, which every runner captures: their executions take turns.
  self.attr("_execution_lock") = is_using_trt_7() ? this_module.global("_standard_error_lock")
                                                  : import_attr("threading", "RLock")();
  self.attr("_pending_work") = py::dict();
  // CUDA.init returns a pair whose second element is kept as the device context.
  py::tuple device_and_context = this_module.global("CUDA").attr("init")(device);
  self.attr("device_context") = device_and_context[1];
  // The scope object lives until runner_init returns or throws, so everything from engine loading
  // through the warm-up run happens inside it.
  ExecutionScope scope(self);
  self.attr("_last_used_binding") = 0;
  py::object engine = self.attr("load_engine")(trt_ckpt_path);
  self.attr("engine") = engine;
  // Verification must run before clear_buffer, since it reads the captured output to explain a
  // failure; clearing first would always report the unknown reason.
  self.attr("_verify_succesful_engine_load")(engine);
  self.attr("log_capturer").attr("clear_buffer")();
  log("debug", py::str("Successfully loaded the engine"));
  log("debug", py::str("Creating a new execution context"));
  py::object context = engine.attr("create_execution_context")();
  self.attr("execution_context") = context;
  if (py::bool_(profiling)) {
    log("warning", py::str("You have specified \"profiling=True\" thus runtime latency will be "
                           "affected! Please do not use this engine for benchmarks."));
    context.attr("profiler") = this_module.global("OrvaneTRTProfiler")();
  }
  self.attr("optimization_profile_number") = optimization_profile;
  self.attr("_bindings_lock") = import_attr("threading", "Lock")();
  py::object hardware = this_module.global("InferenceHardware");
  self.attr("_output_device") = hardware(output_device);
  // With a GPU output device, torch 1.11 or 0.x is refused, while 1.12 and 2.0 pass.
  if (self.attr("_output_device").equal(hardware.attr("GPU"))) {
    const long major = this_module.global("TORCH_MAJ").cast<long>(),
               minor = this_module.global("TORCH_MIN").cast<long>();
    if (major < 1 || (major == 1 && minor < 12)) {
      raise_builtin(PyExc_EnvironmentError, "Using GPU as output device requires torch>=1.12");
    }
  }
  if (!this_module.has_global("TRTBindingManager")) {
    raise_builtin(PyExc_EnvironmentError, "PyTorch is required to run TensorRT engines");
  }
  // The profile is selected before the bindings are indexed and the example
  // inputs drawn, so that both follow the profile the runner executes.
  if (is_using_trt_7()) {
    context.attr("active_optimization_profile") = optimization_profile;
  } else {
    context.attr("set_optimization_profile_async")(
        "profile_index"_a = optimization_profile,
        "stream_handle"_a = this_module.global("CUDA").attr("createStream")().attr("handle"));
  }
  py::object manager = this_module.global("TRTBindingManager")(
      "context"_a = context, "engine"_a = engine, "num_binding_sets"_a = num_bindings,
      "output_device"_a = self.attr("_output_device"));
  self.attr("_binding_manager") = manager;
  // One random input set is drawn per binding set. Set 0 sizes the first engine bindings, supplies
  // the logged shapes and feeds the warm-up run.
  py::list example_inputs = self.attr("_get_initial_host_inputs")(manager.attr("input_indices"));
  self.attr("initial_host_inputs") = example_inputs;
  self.attr("trt_engine_bindings") =
      manager.attr("allocate_new_engine_bindings")(example_inputs[0]);

  py::list input_shapes, output_shapes;
  for (py::handle array : py::list(example_inputs[0])) input_shapes.append(array.attr("shape"));
  py::list bindings = self.attr("trt_engine_bindings");
  // Output shapes are read from the first binding set after its allocation, so dynamic outputs
  // reflect the example input shapes.
  for (py::handle index : bindings[0].attr("output_binding_indices"))
    output_shapes.append(py::tuple(context.attr("get_binding_shape")(index)));
  log("info", py::str("\tInitialized Input Shapes: {}").format(input_shapes));
  log("info", py::str("\tInitialized Output Shapes: {}").format(output_shapes));
  log("info", py::str("\tConcurrency: {}").format(self.attr("num_binding_sets")));
  log("info", py::str("\tRunning inference..."));
  // The warm-up's outputs are not needed (an engine may have none).
  self.attr("run")("x"_a = example_inputs[0]);
  log("info", py::str("\nFinished initializing ArdelTRTEngineRunner"));
}

// Deletes only the attributes that exist, then collects, empties gc.garbage and collects again so
// objects held there are released too. Errors deriving from Exception are swallowed; other
// BaseException subclasses such as KeyboardInterrupt still propagate.
void runner_finalise(py::object self) {
  try {
    for (const char* name : {"engine", "initial_host_inputs", "execution_context",
                             "trt_engine_bindings", "_execution_plan"}) {
      if (py::hasattr(self, name)) py::delattr(self, name);
    }
    py::object gc = py::module_::import("gc");
    gc.attr("collect")();
    py::list garbage = gc.attr("garbage");
    garbage.attr("clear")();
    gc.attr("collect")();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
}

}  // namespace orvane::frameworks::trt_engine
