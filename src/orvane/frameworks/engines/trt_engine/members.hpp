// The members of the TensorRT engine module's classes. Module-level names
// (trt, CUDA, np, logger, the load flags, the process-wide logger slots) are
// read from `this_module` at call time, as functions of the module would.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/class_builder.hpp"
#include "binding/fast_calls.hpp"
#include "binding/fast_function.hpp"
#include "binding/python_module.hpp"

namespace orvane::frameworks::trt_engine {

namespace py = pybind11;
using namespace pybind11::literals;

inline constexpr const char* kModule = "orvane.frameworks.engines.trt_engine";
inline binding::PythonModule this_module{kModule};

// One call's hold on the runner: its execution lock (the binding sets, the
// one execution context and, under TensorRT 7, the standard-error capture
// are shared by every caller) and its CUDA context made current on the
// calling thread, as PyCUDA keeps the current context per thread and a
// thread other than the one that made it has none.
class ExecutionScope {
 public:
  explicit ExecutionScope(py::handle self) : lock_(binding::attribute(self.ptr(), names().lock)) {
    binding::call_method(lock_, names().acquire);
    try {
      py::object context = binding::attribute(self.ptr(), names().device_context);
      py::object current = binding::call_method(context, names().get_current);
      // The same object is the usual answer: no comparison needed then.
      if (!current.is(context) && (current.is_none() || !current.equal(context))) {
        binding::call_method(context, names().push);
        pushed_ = context;
      }
    } catch (...) {
      lock_.attr("release")();
      throw;
    }
  }
  ~ExecutionScope() {
    py::error_scope pending;  // an error on its way out survives the release
    try {
      if (pushed_) pushed_.attr("pop")();
    } catch (py::error_already_set&) {
    }
    try {
      binding::call_method(lock_, names().release);
    } catch (py::error_already_set&) {
    }
  }
  ExecutionScope(const ExecutionScope&) = delete;
  ExecutionScope& operator=(const ExecutionScope&) = delete;

 private:
  struct Names {
    PyObject* lock = binding::interned("_execution_lock");
    PyObject* device_context = binding::interned("device_context");
    PyObject* acquire = binding::interned("acquire");
    PyObject* release = binding::interned("release");
    PyObject* get_current = binding::interned("get_current");
    PyObject* push = binding::interned("push");
  };
  static const Names& names() { return binding::interned_names<Names>(); }

  py::object lock_;
  py::object pushed_;
};

// Capturing TensorRT's log. A runner's `log_capturer` is the process-wide
// wrapper TensorRT logs to (ArdelTRTEngineLogger, logging_and_handles.cpp; it
// also passes every message on to the logger it wraps) or, under TensorRT 7,
// a capture of the standard-error descriptor. Each run() and each load
// happens inside a capture window on it (CaptureWindow in runner_execution.cpp,
// `within` in runner_setup.cpp), which closes exactly once on every way out,
// a C++ exception that is no Python error included (binding/scope_exit.hpp):
// a window left open would swallow the thread's later messages into a buffer
// nobody reads. A run whose window caught text mentioning
// "error" fails with a RuntimeError and leaves the buffer for the caller to
// read; otherwise the buffer is emptied.
// The wrapper's capture state (`messages`, `capturing`) is per thread, in a
// threading.local: runners on several threads share the one wrapper, and one
// thread's window must neither empty nor end another's. Runs drive the
// wrapper step by step through the functions below, reading the thread's
// state once per window (each attribute access on the local would look the
// thread up again); other capturers go through __enter__, __exit__ and
// clear_buffer.
bool is_log_wrapper(py::handle capturer);
py::dict capture_state(py::handle wrapper);
py::object captured_messages(const py::dict& state);
void open_capture(py::handle wrapper, const py::dict& state);
void close_capture(py::handle wrapper, const py::dict& state, const py::tuple& exit_arguments);
bool captured_anything(const py::dict& state);
void clear_capture(const py::dict& state);

// Class assembly, one function per class (the logger, profiler and handles in
// logging_and_handles.cpp, the runner's members across runner_*.cpp).
py::object build_execution_handle_class();
py::object build_async_handle_class();
py::object build_logger_class(py::handle ilogger);
py::object build_profiler_class(py::handle iprofiler);
py::object build_runner_class();

// Construction, loading and teardown (runner_setup.cpp).
void runner_init(py::object self, py::object trt_ckpt_path, py::object device,
                 py::object inference_dtype, py::object optimization_profile,
                 py::object assert_cross_hardware_coherency, py::object verbosity,
                 py::object profiling, py::object num_bindings, py::object output_device);
void setup_trt_logger(py::object self, py::object severity);
py::list initial_host_inputs(py::object self, py::object input_binding_indices);
void verify_engine_load(py::object self, py::object engine);
py::object load_engine(py::object self, py::object filename);
py::list random_inputs(py::object self, py::object engine, py::object context,
                       py::object input_binding_idxs);
void runner_finalise(py::object self);
bool is_using_trt_7();

// Execution (runner_execution.cpp).
bool shapes_differ(py::object self, py::object x, py::object binding_index);
void copy_input_to_binding(py::object self, py::object x, py::object binding_index);
void copy_host_inputs(py::object self, py::object x, py::object binding_index);
void copy_device_inputs(py::object self, py::object x, py::object binding_index);
void copy_device_bindings_to_host(py::object self, py::object telemetry_dict,
                                  py::object synchronize, py::object binding_index);
void copy_outputs_to_binding(py::object self, py::object binding_index, py::object telemetry_dict,
                             py::object synchronize);
py::object async_forward_pass(py::object self, py::object x, py::object binding_index,
                              py::kwargs kwargs);
py::object take_next_binding_index(py::object self);
py::object forward_pass(py::object self, py::object synchronize, py::object binding_index,
                        py::kwargs kwargs);
// run(self, x, telemetry_dict=None, binding_index=0, **kwargs) as a fast
// builtin: it runs on every prediction.
py::object run_function();
bool is_dynamic(py::handle shape);

}  // namespace orvane::frameworks::trt_engine
