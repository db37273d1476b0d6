// The engine module's small classes: the log wrapper that TensorRT reports
// to (ArdelTRTEngineLogger), the layer-time profiler (OrvaneTRTProfiler) and
// the two handles for work queued on a binding set's stream.
#include <vector>

#include "binding/fast_function.hpp"
#include "binding/python_calls.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/engines/trt_engine/members.hpp"

namespace orvane::frameworks::trt_engine {

using binding::builtin;
using binding::ClassBuilder;
using binding::import_attr;

namespace {

// The logger class and the next class of its MRO, whose context-manager
// methods its own extend (what super() finds from inside the class).
PyObject* g_logger_class = nullptr;
// Both are strong references set by build_logger_class. Until it runs, is_log_wrapper answers
// false for any object.
PyObject* g_logger_parent = nullptr;

// The wrapper's side of log capture (how capture works as a whole: members.hpp,
// above the capture functions).
// Names interned once: every run opens and closes a capture window.
struct CaptureNames {
  // Keys of the per-thread state dictionary, then the parent's context-manager method names.
  PyObject* thread_state = binding::interned("_thread_state");
  PyObject* dict = binding::interned("__dict__");
  PyObject* messages = binding::interned("messages");
  PyObject* capturing = binding::interned("capturing");
  PyObject* enter = binding::interned("__enter__");
  PyObject* exit = binding::interned("__exit__");
};

constexpr auto capture_names = &binding::interned_names<CaptureNames>;

// The parent's context-manager method `name` called on `self`, as
// super().name() would from inside the class.
py::object call_parent(py::handle self, PyObject* name, const py::tuple& args) {
  // Called twice on every run: a vector call, not pybind11's unpacking.
  std::vector<PyObject*> call{self.ptr()};
  // The argument tuple follows self, so for __exit__ the call becomes parent.__exit__(self,
  // exc_type, exc, tb).
  for (py::handle argument : args) call.push_back(argument.ptr());
  // Looked up on the parent class, not on self, so the logger's own __enter__/__exit__ are skipped
  // as super() would skip them; the function comes back unbound, hence self goes first in the
  // vector.
  py::object method = binding::attribute(g_logger_parent, name);
  return binding::vectorcall(method, call.data(), call.size());
}

// ILogger's initialiser runs first. The state is a threading.local, so each thread keeps its own
// messages and capturing flag.
void logger_init(py::object self, py::object logger_to_wrap) {
  this_module.global("trt").attr("ILogger").attr("__init__")(self);
  self.attr("_wrapped_trt_logger") = logger_to_wrap;
  self.attr("_thread_state") = import_attr("threading", "local")();
}

// Passes the message on to the wrapped TensorRT logger, both outside a capture window and, through
// capture_log, for each captured message.
void wrapped_log(py::object self, py::object severity, py::object msg) {
  self.attr("_wrapped_trt_logger").attr("log")(severity, msg);
}

// A captured message is kept for the calling thread and still reaches the wrapped logger, through
// the _log attribute, so an override of _log applies.
void capture_log(py::object self, py::object severity, py::object msg) {
  captured_messages(capture_state(self)).attr("append")(msg);
  self.attr("_log")(severity, msg);
}

// Example: logging.FATAL (equal to CRITICAL, 50) gives INTERNAL_ERROR; a level that is not one of
// the five keys, such as 25 or logging.NOTSET, falls back to VERBOSE.
py::object severity_from_verbosity(py::object python_verbosity) {
  py::object logging = py::module_::import("logging");
  py::object severity = this_module.global("trt").attr("Logger");
  py::dict table;
  table[logging.attr("FATAL")] = severity.attr("INTERNAL_ERROR");
  table[logging.attr("ERROR")] = severity.attr("ERROR");
  table[logging.attr("WARNING")] = severity.attr("WARNING");
  table[logging.attr("INFO")] = severity.attr("INFO");
  table[logging.attr("DEBUG")] = severity.attr("VERBOSE");
  return table.attr("get")(python_verbosity, severity.attr("VERBOSE"));
}

void profiler_init(py::object self) {
  self.attr("_layers_times") = import_attr("collections", "OrderedDict")();
  this_module.global("trt").attr("IProfiler").attr("__init__")(self);
}

// Without pandas it prints a notice and returns None instead of raising; import failures of any
// other kind propagate.
py::object layers_dataframe(py::object self) {
  py::object pandas;
  try {
    pandas = py::module_::import("pandas");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    builtin("print")("Pandas is required in order to use layers dataframe");
    return py::none();
  }
  // One snapshot of the map, so a report arriving meanwhile cannot tear it.
  py::list names, times;
  for (py::handle item : py::list(self.attr("_layers_times").attr("items")())) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    names.append(pair[0]);
    times.append(pair[1]);
  }
  py::dict columns;
  columns["Layer Name"] = names;
  columns["ms"] = times;
  py::object table = pandas.attr("DataFrame")(columns);
  py::object total = table["ms"].attr("sum")();
  // Each layer's share of the summed time: with times 2 and 6 ms the total is 8, and the
  // percentages come out as 25 and 75.
  table["Percentage"] = py::object(table["ms"]) / total * py::int_(100);
  return table;
}

constexpr const char* kGetDoc =
    "Wait for the execution (H2D -> Inference -> D2H) represented by this handle to complete "
    "and return the host\nbindings in which the results of the execution is stored. This method "
    "blocks the calling (Python) thread\nuntil the handle's CUDA event is sync'ed.";
constexpr const char* kCompletedDoc =
    "Return a boolean stating whether the execution (H2D -> Inference -> D2H) represented by "
    "this handle\nhas completed. True -> the execution has completed and the output is ready on "
    "the host.";

}  // namespace

// Exact type match: an instance of a subclass of the logger class does not count as a wrapper.
bool is_log_wrapper(py::handle capturer) {
  return g_logger_class &&
         Py_TYPE(capturer.ptr()) == reinterpret_cast<PyTypeObject*>(g_logger_class);
}

// Reads the calling thread's dictionary from the threading.local. On a thread's first use it seeds
// messages with an empty list and capturing with False, so log and the capture functions can index
// both keys directly.
py::dict capture_state(py::handle wrapper) {
  const CaptureNames& names = capture_names();
  py::object local = binding::attribute(wrapper.ptr(), names.thread_state);
  py::object state = binding::attribute(local.ptr(), names.dict);
  if (!PyDict_Check(state.ptr()))
    binding::raise_builtin(PyExc_TypeError, "The capture state holds no per-thread dictionary");
  // Only messages is checked, because both keys are first set together right here.
  if (!binding::dict_get(state, names.messages)) {
    binding::set_item(state, names.messages, py::list());
    binding::set_item(state, names.capturing, py::bool_(false));
  }
  // A borrowed view of the live dictionary, so writes through it change the thread's state.
  return py::reinterpret_borrow<py::dict>(state);
}

// The live list itself, not a copy, so appends made through the returned object land in the state.
py::object captured_messages(const py::dict& state) {
  return binding::steal(PyObject_GetItem(state.ptr(), capture_names().messages));
}

// The parent's __enter__ runs first, so if it raises, capture stays off and the earlier messages
// are kept. The list is then replaced rather than emptied, so a list handed out before keeps its
// contents.
void open_capture(py::handle wrapper, const py::dict& state) {
  call_parent(wrapper, capture_names().enter, py::tuple());
  clear_capture(state);
  binding::set_item(state, capture_names().capturing, py::bool_(true));
}

// Capturing is switched off only after the parent's __exit__ returns. Its result is dropped and
// the logger's __exit__ returns None, so an exception raised in the with-block always propagates.
void close_capture(py::handle wrapper, const py::dict& state, const py::tuple& exit_arguments) {
  call_parent(wrapper, capture_names().exit, exit_arguments);
  binding::set_item(state, capture_names().capturing, py::bool_(false));
}

// True when the calling thread's message list is non-empty.
bool captured_anything(const py::dict& state) {
  return binding::truthy(captured_messages(state));
}

void clear_capture(const py::dict& state) {
  binding::set_item(state, capture_names().messages, py::list());
}

py::object build_logger_class(py::handle ilogger) {
  py::object cls =
      ClassBuilder(kModule, "ArdelTRTEngineLogger")
          .base(ilogger)
          .doc(
              "Implements the trt.ILogger interface as fixed in TensorRT 8: wraps the TensorRT "
              "logger passed in and buffers any logging that occurs between __enter__ and "
              "__exit__.")
          .method("__init__", &logger_init, py::arg("logger_to_wrap"),
                  py::doc("Wraps a TensorRT logger; messages inside a with-block are also kept."))
          .method("__enter__",
                  [](py::object self) {
                    // The window opened here belongs to the calling thread; other threads'
                    // messages and flags are untouched.
                    open_capture(self, capture_state(self));
                    return self;
                  })
          .method("__exit__", [](py::object self,
                                 py::args args) { close_capture(self, capture_state(self), args); })
          .property(
              "output",
              [](py::object self) {
                // The messages are joined with an empty string, so no separator is added between
                // them, and each must be a str.
                return py::str("").attr("join")(captured_messages(capture_state(self)));
              },
              py::doc("The messages the calling thread captured in its last window."))
          .property("_captured_messages",
                    [](py::object self) { return captured_messages(capture_state(self)); })
          .method(
              "log",
              [](py::object self, py::object severity, py::object msg, py::args, py::kwargs) {
                // The dispatch follows this thread's flag, so messages logged from other threads
                // during a window go straight to the wrapped logger.
                const bool capturing = py::bool_(capture_state(self)["capturing"]);
                self.attr(capturing ? "_capture_log" : "_log")(severity, msg);
              },
              py::arg("severity"), py::arg("msg"), py::doc("Receives one TensorRT message."))
          .method(
              "_capture_log",
              [](py::object self, py::object severity, py::object msg, py::args, py::kwargs) {
                capture_log(self, severity, msg);
              },
              py::arg("severity"), py::arg("msg"))
          .method(
              "_log",
              [](py::object self, py::object severity, py::object msg, py::args, py::kwargs) {
                wrapped_log(self, severity, msg);
              },
              py::arg("severity"), py::arg("msg"))
          .static_method("get_trt_severity_from_python_verbosity", &severity_from_verbosity,
                         py::arg("python_verbosity"),
                         py::doc("The TensorRT severity of a logging level."))
          .method(
              "clear_buffer", [](py::object self) { clear_capture(capture_state(self)); },
              py::doc("Forgets what the calling thread captured."))
          .build();
  // A rebuild releases the references held from an earlier build before storing the new ones.
  Py_XDECREF(g_logger_class);
  Py_XDECREF(g_logger_parent);
  // An extra reference is kept for the global, and cls itself is still returned to the caller.
  g_logger_class = cls.inc_ref().ptr();
  // Index 1 of the MRO is the class right after the logger, which is where super() resolves from
  // inside it.
  g_logger_parent = py::object(py::tuple(cls.attr("__mro__"))[1]).release().ptr();
  return cls;
}

py::object build_profiler_class(py::handle iprofiler) {
  return ClassBuilder(kModule, "OrvaneTRTProfiler")
      .base(iprofiler)
      .method("__init__", &profiler_init, py::doc("Starts with no layer times."))
      .property("layers_dataframe", &layers_dataframe,
                py::doc("Each layer's latest time and its share of the total, as a table."))
      .method(
          "report_layer_time",
          [](py::object self, py::object layer_name, py::object ms) {
            // Reporting a layer again replaces its time but keeps its place in the ordered map, so
            // the table lists layers in the order they were first reported.
            self.attr("_layers_times")[layer_name] = ms;
          },
          py::arg("layer_name"), py::arg("ms"),
          py::doc("Records a layer's latest time in milliseconds."))
      .build();
}

// The three events bracket one forward pass: wait blocks on the completion event, then asks CUDA
// for the time between the started and completed events.
py::object build_execution_handle_class() {
  return ClassBuilder(kModule, "TRTExecutionHandle")
      .method(
          "__init__",
          [](py::object self, py::object input_consumed_event, py::object execution_started_event,
             py::object execution_complete_event) {
            self.attr("_input_consumed_event") = input_consumed_event;
            self.attr("_execution_started_event") = execution_started_event;
            self.attr("_execution_complete_event") = execution_complete_event;
          },
          py::kw_only(), py::arg("input_consumed_event"), py::arg("execution_started_event"),
          py::arg("execution_complete_event"),
          py::doc("Holds the events recorded around one forward pass."))
      .method(
          "wait",
          [](py::object self) {
            // CUDA is read from the module globals at call time, like the other module-level
            // names.
            py::object cuda = this_module.global("CUDA");
            cuda.attr("cudaEventSynchronize")(self.attr("_execution_complete_event"));
            return cuda.attr("cudaEventElapsedTime")(self.attr("_execution_started_event"),
                                                     self.attr("_execution_complete_event"));
          },
          py::doc("Waits for the forward pass and returns its GPU time in milliseconds."))
      .method("_wait_for_input_buffer_reuse",
              [](py::object) { binding::raise_builtin(PyExc_NotImplementedError); })
      .build();
}

// get blocks until the device-to-host event has fired, then returns the same result binding, and
// may be called again; completed never blocks.
py::object build_async_handle_class() {
  return ClassBuilder(kModule, "AsyncExecutionHandle")
      .method(
          "__init__",
          [](py::object self, py::object device_to_host_completed_event,
             py::object result_binding) {
            self.attr("_completion_event") = device_to_host_completed_event;
            self.attr("_result_binding") = result_binding;
            self.attr("_in_flight") = py::none();
          },
          py::kw_only(), py::arg("device_to_host_completed_event"), py::arg("result_binding"),
          py::doc("Holds the completion event and the output buffers of one prediction."))
      .method(
          "get",
          [](py::object self) {
            this_module.global("CUDA").attr("cudaEventSynchronize")(self.attr("_completion_event"));
            // The work is done: what it read may go now.
            self.attr("_in_flight") = py::none();
            return self.attr("_result_binding");
          },
          py::doc(kGetDoc))
      .method(
          "completed",
          [](py::object self) {
            // The answer of cudaEventQuery is returned unchanged, leaving its reading to the
            // caller.
            return this_module.global("CUDA").attr("cudaEventQuery")(
                self.attr("_completion_event"));
          },
          py::doc(kCompletedDoc))
      .build();
}

}  // namespace orvane::frameworks::trt_engine
