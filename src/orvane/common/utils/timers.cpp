// Millisecond timers: CPUTimer on the host's monotonic clock, GPUTimer on a
// pair of CUDA events recorded on a stream, and get_timer to pick one by
// inference hardware.
#include "binding/class_builder.hpp"
#include "binding/python_calls.hpp"
#include "core/common/timing/monotonic_clock.hpp"
#include "orvane/common/utils/members.hpp"

namespace orvane::common::utils {

namespace {

// Name-mangled form of GPUTimer's private stream attribute.
constexpr const char* kGpuTimerStream = "_GPUTimer__stream";

// Shared body of Timer's abstract start and stop, so a subclass that calls the base version
// through super() gets NotImplementedError.
[[noreturn]] py::object not_implemented(py::object) {
  raise_builtin(PyExc_NotImplementedError);
}

// Looks up Timer.__init__ in this module's globals at call time, so Timer must already be bound
// (define_cpu_timers runs first); that initialiser only stores `device` as `_device`.
void init_timer_base(py::object self, py::object device) {
  this_module.global("Timer").attr("__init__")(self, device);
}

}  // namespace

// Timer uses ABCMeta, so neither Timer itself nor a subclass that leaves start or stop abstract
// can be instantiated; CPUTimer and GPUTimer override both.
void define_cpu_timers(py::module_& m) {
  m.attr("Timer") =
      ClassBuilder(kModule, "Timer")
          .metaclass(import_attr("abc", "ABCMeta"))
          .doc("Measures elapsed time between start and stop, in milliseconds.")
          .method(
              "__init__", [](py::object self, py::object device) { self.attr("_device") = device; },
              py::arg("device"), py::doc("A timer of `device`."))
          .property(
              "device", [](py::object self) { return self.attr("_device"); },
              py::doc("The device the timer measures on."))
          .abstract_method("start", &not_implemented, py::doc("Starts the measurement."))
          .abstract_method("stop", &not_implemented,
                           py::doc("Ends the measurement; returns the milliseconds elapsed."))
          .build();

  m.attr("CPUTimer") =
      ClassBuilder(kModule, "CPUTimer")
          .base(m.attr("Timer"))
          .method(
              "__init__",
              [](py::object self) {
                init_timer_base(self, py::str("cpu"));
                // Because starter begins at 0.0, calling stop() without start() returns the
                // monotonic clock's whole reading in milliseconds rather than failing.
                self.attr("starter") = py::float_(0.0);
              },
              py::doc("A timer of the CPU's monotonic clock."))
          .method(
              "start",
              [](py::object self) { self.attr("starter") = py::float_(core::monotonic_seconds()); },
              py::doc("Starts the measurement."))
          .method(
              "stop",
              [](py::object self) {
                // Seconds are turned into milliseconds: a start at 12.5 s and a stop at 12.5375 s
                // give 37.5.
                const double now = core::monotonic_seconds();
                return (now - self.attr("starter").cast<double>()) * 1000.0;
              },
              py::doc("Ends the measurement; returns the milliseconds elapsed."))
          .build();
}

void define_gpu_timer(py::module_& m) {
  m.attr("GPUTimer") =
      ClassBuilder(kModule, "GPUTimer")
          .base(m.attr("Timer"))
          .method(
              "__init__",
              [](py::object self, py::object device, py::object stream) {
                // The constructor's own `device` is passed on (default "cuda"), unlike CPUTimer,
                // which always uses "cpu".
                init_timer_base(self, device);
                // CUDA is read from the module globals when the timer is built, so if the optional
                // wrapper failed to load, construction fails here; keeping it on the instance lets
                // start and stop use that same object.
                py::object cuda = this_module.global("CUDA");
                self.attr("cuda") = cuda;
                // Only a timer made while nothing in the process has set CUDA
                // up creates the context (and it lives until exit).
                if (cuda.attr("get_current_context")().is_none()) cuda.attr("init")();
                // Any falsy `stream`, None included, is replaced by a newly created stream; the
                // mangled name keeps the attribute private to GPUTimer from Python subclasses.
                self.attr(kGpuTimerStream) =
                    py::bool_(stream) ? stream : py::object(cuda.attr("createStream")());
                // Both events are created once per timer and reused by every start/stop pair.
                self.attr("starter") = cuda.attr("createEvent")();
                self.attr("ender") = cuda.attr("createEvent")();
              },
              py::arg("device") = "cuda", py::arg("stream") = py::none(),
              py::doc("A timer of CUDA events on `stream` (a new stream when none is given)."))
          .method(
              "start",
              [](py::object self) {
                // Recording only marks a point in the stream's queue, so only work queued on this
                // stream after start is measured.
                self.attr("cuda").attr("recordEvent")(self.attr("starter"),
                                                      self.attr(kGpuTimerStream));
              },
              py::doc("Records the start event on the stream."))
          .method(
              "stop",
              [](py::object self) {
                py::object cuda = self.attr("cuda");
                py::object stream = self.attr(kGpuTimerStream);
                cuda.attr("recordEvent")(self.attr("ender"), stream);
                // The wait is needed because the end event may not have completed when it was
                // recorded, and the elapsed time needs it done.
                cuda.attr("synchronize")(stream);
                return cuda.attr("cudaEventElapsedTime")(self.attr("starter"), self.attr("ender"));
              },
              py::doc("Records the end event, waits for it and returns the milliseconds "
                      "elapsed."))
          .build();

  binding::define_function(
      m, "get_timer",
      [](py::object inference_hardware, py::object stream) -> py::object {
        py::object hardware = this_module.global("InferenceHardware");
        // Compared with Python ==; the default None equals neither member and so reaches the raise
        // below.
        if (inference_hardware.equal(hardware.attr("GPU"))) {
          return this_module.global("GPUTimer")(py::str("cuda"), stream);
        }
        // The CPU timer takes no stream, so `stream` is ignored on this path.
        if (inference_hardware.equal(hardware.attr("CPU"))) return this_module.global("CPUTimer")();
        // Carries the rejected value (none included) as its only argument.
        this_module.raise("InvalidInferenceHardware", inference_hardware);
      },
      py::arg("inference_hardware") = py::none(), py::arg("stream") = py::none(),
      py::doc("The timer for `inference_hardware`: a GPUTimer on `stream` for the GPU, a "
              "CPUTimer for the CPU."));
}

}  // namespace orvane::common::utils
