// orvane.common.cuda_helper: the one place that talks to the CUDA driver
// binding (PyCUDA's pycuda.driver, imported eagerly). The class CUDA is never
// instantiated: it holds the process-wide device and context, made once by a
// reference-counted init under one lock and popped at process exit, and it
// forwards events, streams, allocations and copies to the binding.
#include <optional>
#include <string>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/fast_function.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "binding/python_module.hpp"
#include "core/common/cuda/command_line.hpp"

namespace orvane::common {

namespace py = pybind11;
using orvane::binding::builtin;
using orvane::binding::ClassBuilder;
using orvane::binding::import_attr;
using orvane::binding::PythonModule;
using orvane::binding::raise_builtin;

namespace {

constexpr const char* kModule = "orvane.common.cuda_helper";
// Looks up the module's globals at call time, once bind has run in the module's initialiser.
orvane::binding::PythonModule this_module{kModule};
constexpr const char* kDeviceFlag = "device=";

// Attribute names used on the per-inference paths, interned once so those calls do not build
// strings.
struct Names {
  PyObject* cuda = orvane::binding::interned("cuda");
  PyObject* synchronize = orvane::binding::interned("synchronize");
  PyObject* stream = orvane::binding::interned("stream");
  PyObject* e = orvane::binding::interned("e");
};
constexpr auto names = &orvane::binding::interned_names<Names>;

// Both read at call time, so the class and the binding can be exchanged.
py::object cuda_class() {
  return this_module.global("CUDA");
}
py::object driver() {
  // The module global cuda, which the initialiser sets to pycuda.driver.
  return this_module.global(names().cuda);
}

// Holds CUDA.init_lock (a threading.Lock) for one scope, on every way out.
class InitLockHold {
 public:
  // Acquiring in the constructor keeps the lock held from here until the destructor runs; acquire
  // blocks until the lock is free.
  explicit InitLockHold(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
  ~InitLockHold() {
    py::error_scope pending;  // an error on its way out must survive the release
    try {
      // A failing release is swallowed because a destructor must not throw, and the error that
      // error_scope keeps is the one to report.
      lock_.attr("release")();
    } catch (py::error_already_set&) {
    }
  }
  InitLockHold(const InitLockHold&) = delete;
  InitLockHold& operator=(const InitLockHold&) = delete;

 private:
  py::object lock_;
};

// Reference-counted setup under init_lock. The first call, made while no device is recorded,
// starts the driver and records the device; later calls only check that the same device is asked
// for. The result is the (device, context) pair.
py::tuple init(py::object device) {
  py::object cls = cuda_class();
  InitLockHold hold(cls.attr("init_lock"));
  // Counted first: a call that fails below still counts.
  cls.attr("init_counter") = py::object(cls.attr("init_counter")) + py::int_(1);

  if (cls.attr("get_current_device")().is_none()) {
    driver().attr("init")();
    // findCudaDeviceDRV turns a falsy device such as the default 0 into a command-line lookup, so
    // a -device=N flag may choose the device while the id recorded is still the argument given.
    cls.attr("set_current_device")(cls.attr("findCudaDeviceDRV")(device));
    cls.attr("set_current_device_id")(device);
  } else {
    py::object recorded = cls.attr("get_current_device_id")();
    // A recorded id of None skips the check; for example, after init(0), init(1) raises ValueError
    // while init(0) passes.
    if (!recorded.is_none() && device.not_equal(recorded)) {
      raise_builtin(PyExc_ValueError,
                    "CUDA already initialized to device " + py::str(recorded).cast<std::string>());
    }
  }

  // The context is made once; atexit pops it at shutdown unless deinit unregisters it first.
  if (cls.attr("get_current_context")().is_none()) {
    // make_context makes the new context current on this thread.
    py::object context = cls.attr("get_current_device")().attr("make_context")();
    cls.attr("set_current_context")(context);
    import_attr("atexit", "register")(context.attr("pop"));
  }
  return py::make_tuple(cls.attr("get_current_device")(), cls.attr("get_current_context")());
}

// Undoes one init. Only the call that brings the counter to zero pops, unregisters and
// synchronises the context and forgets the device; for example, two inits and one deinit leave
// everything in place.
void deinit() {
  py::object cls = cuda_class();
  InitLockHold hold(cls.attr("init_lock"));
  // A counter at zero or below means more deinits than inits; raising here leaves the counter
  // unchanged.
  if (py::object(cls.attr("init_counter")) <= py::int_(0)) {
    raise_builtin(PyExc_ValueError, "CUDA deinit called without a matching init");
  }
  cls.attr("init_counter") = py::object(cls.attr("init_counter")) - py::int_(1);
  if (!py::object(cls.attr("init_counter")).equal(py::int_(0))) return;

  py::object context = cls.attr("get_current_context")();
  if (py::bool_(context)) {
    context.attr("pop")();
    // Unregistered right after the pop, so the exit handler does not pop the same context a second
    // time.
    import_attr("atexit", "unregister")(context.attr("pop"));
    cls.attr("destroyContext")(context);
    cls.attr("set_current_context")(py::none());
  }
  py::object device = cls.attr("get_current_device")();
  if (!device.is_none()) {
    cls.attr("free")(device);
    cls.attr("set_current_device")(py::none());
    cls.attr("set_current_device_id")(py::none());
  }
}

// The position of the flag in sys.argv (read anew on every call) when an
// argument follows it.
std::optional<std::size_t> flag_position(py::handle string_ref, py::list* arguments_out) {
  py::list arguments = this_module.global("sys").attr("argv");
  if (arguments_out) *arguments_out = arguments;
  // A flag name that is not a str never matches, so checkCmdLineFlag reports False and
  // getCmdLineArgumentInt returns 0.
  if (!PyUnicode_Check(string_ref.ptr())) return std::nullopt;
  std::vector<std::optional<std::string>> texts;
  for (py::handle argument : arguments) {
    std::optional<std::string> text;
    if (PyUnicode_Check(argument.ptr())) {
      try {
        text = argument.cast<std::string>();
      } catch (py::error_already_set&) {
        // Undecodable bytes (surrogate escapes) cannot equal a flag text.
      }
    }
    // Non-text and undecodable arguments stay as empty slots, so indices in texts still line up
    // with sys.argv.
    texts.push_back(std::move(text));
  }
  return orvane::core::find_flag_with_value(texts, string_ref.cast<std::string>());
}

py::object find_cuda_device() {
  py::object cls = cuda_class();
  py::object ordinal = py::int_(0);
  // Both calls go through the class attributes, so replacing checkCmdLineFlag or
  // getCmdLineArgumentInt on CUDA changes the result; with no flag the ordinal stays 0.
  if (cls.attr("checkCmdLineFlag")(kDeviceFlag).cast<bool>()) {
    ordinal = cls.attr("getCmdLineArgumentInt")(kDeviceFlag);
  }
  return ordinal;
}

py::object get_cmd_line_argument_int(py::object string_ref) {
  py::list arguments;
  const auto position = flag_position(string_ref, &arguments);
  if (!position) return py::int_(0);
  // The argument after the flag is parsed as base 10 by int(), so a non-number raises ValueError.
  return builtin("int")(arguments[*position + 1], 10);
}

// The operations that hand all their arguments to one function of the driver
// binding. They run on every copy of every inference, so they are fast
// builtins: pybind11's packing of *args and **kwargs would cost more than the
// call they forward.
struct Forward {
  const char* name;
  const char* function;  // of the driver binding
  // False for the copy operations: the binding's result is dropped and their forwarders return
  // None.
  bool keep_result;
  const char* doc;  // with the text signature
};

// forward<N> picks entries by index, so build_cuda_class relies on entry 0 being createEvent and
// entries 1 to 7 being the allocation and the copies.
constexpr Forward kForwards[] = {
    {"createEvent", "Event", true, "createEvent(*args, **kwargs)\n--\n\nA new CUDA event."},
    {"cuMemAlloc", "mem_alloc", true,
     "cuMemAlloc(*args, **kwargs)\n--\n\nAllocates device memory."},
    {"cuMemcpyHtoD", "memcpy_htod", true,
     "cuMemcpyHtoD(*args, **kwargs)\n--\n\nCopies host memory to the device."},
    {"cuMemcpyHtoDAsync", "memcpy_htod_async", false,
     "cuMemcpyHtoDAsync(*args, **kwargs)\n--\n\nCopies host memory to the device on a stream."},
    {"cuMemcpyDtoH", "memcpy_dtoh", false,
     "cuMemcpyDtoH(*args, **kwargs)\n--\n\nCopies device memory to the host."},
    {"cuMemcpyDtoHAsync", "memcpy_dtoh_async", false,
     "cuMemcpyDtoHAsync(*args, **kwargs)\n--\n\nCopies device memory to the host on a stream."},
    {"cuMemcpyDtoD", "memcpy_dtod", false,
     "cuMemcpyDtoD(*args, **kwargs)\n--\n\nCopies device memory on the device."},
    {"cuMemcpyDtoDAsync", "memcpy_dtod_async", false,
     "cuMemcpyDtoDAsync(*args, **kwargs)\n--\n\nCopies device memory on the device on a "
     "stream."},
};

template <size_t Index>
py::object forward_to_driver(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The name is interned once per instantiation, but the target is looked up on the driver at
  // every call, so a replaced binding takes effect.
  static PyObject* const function = orvane::binding::interned(kForwards[Index].function);
  py::object target = orvane::binding::attribute(driver().ptr(), function);
  py::object result =
      orvane::binding::vectorcall(target, args, static_cast<size_t>(nargs), kwnames);
  return kForwards[Index].keep_result ? result : py::none();
}

template <size_t Index>
void forward(ClassBuilder& builder) {
  builder.fast_static_method(kForwards[Index].name,
                             orvane::binding::fast_function<&forward_to_driver<Index>>(
                                 kForwards[Index].name, kForwards[Index].doc, kModule));
}

// `synchronize()` of the one argument `parameter` of `function`, which waits
// on every inference: a fast builtin for the same reason as the forwarders.
py::object synchronize_argument(const char* function, PyObject* parameter, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames) {
  // Matches the positional and keyword arguments to the single named parameter; any other keyword,
  // or no argument at all, raises an error that names function.
  orvane::binding::FastArguments bound =
      orvane::binding::bind_fast_arguments(function, &parameter, 1, args, nargs, kwnames);
  if (!bound.extra_names.empty())
    orvane::binding::raise_unexpected_keyword(function, bound.extra_names.front());
  if (!bound.slots[0])
    orvane::binding::raise_missing_argument(function, PyUnicode_AsUTF8(parameter));
  return orvane::binding::call_method(bound.slots[0], names().synchronize);
}

py::object synchronize_stream(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The stream's synchronize result is dropped, so this one returns None, while the event version
  // returns its result.
  synchronize_argument("synchronize", names().stream, args, nargs, kwnames);
  return py::none();
}

py::object synchronize_event(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return synchronize_argument("cudaEventSynchronize", names().e, args, nargs, kwnames);
}

py::object build_cuda_class(py::module_& m) {
  // cuda is the driver binding the initialiser imports just before this call; its types become
  // class attributes and field types.
  py::object cuda = m.attr("cuda");
  ClassBuilder builder(kModule, "CUDA");
  // init_lock is one Lock made here and shared by every init and deinit call.
  builder.doc("Process-wide CUDA device, context and driver operations; never instantiated.")
      .attr("EventType", cuda.attr("Event"))
      .attr("StreamType", cuda.attr("Stream"))
      .attr("DeviceAllocation", cuda.attr("DeviceAllocation"))
      .attr("ContextType", cuda.attr("Context"))
      .field("current_context", cuda.attr("Context"), py::none())
      .field("current_device", cuda.attr("Device"), py::none())
      .field("current_device_id", builtin("int"), py::none())
      .field("init_counter", builtin("int"), py::int_(0))
      .attr("init_lock", m.attr("Lock")());

  // Adds class methods set_current_ and get_current_ for each of context, device and device_id
  // over the matching field; the context setter's parameter is named ctx.
  for (const char* subject : {"context", "device", "device_id"}) {
    const std::string attribute = std::string("current_") + subject;
    const char* parameter = std::string(subject) == "context" ? "ctx" : subject;
    builder.class_method(
        "set_current_" + std::string(subject),
        [attribute](py::object cls, py::object value) {
          py::setattr(cls, attribute.c_str(), value);
        },
        py::arg(parameter), py::doc("Records the process's current CUDA value."));
    builder.class_method(
        "get_current_" + std::string(subject),
        [attribute](py::object cls) { return cls.attr(attribute.c_str()); },
        py::doc("The process's current CUDA value, or None before init."));
  }

  forward<0>(builder);
  builder.static_method(
      "recordEvent", [](py::object event, py::object stream) { event.attr("record")(stream); },
      py::arg("event"), py::arg("stream"), py::doc("Records `event` on `stream`."));
  builder.static_method(
      "createStream", [] { return driver().attr("Stream")(); }, py::doc("A new CUDA stream."));
  forward<1>(builder);
  forward<2>(builder);
  forward<3>(builder);
  forward<4>(builder);
  forward<5>(builder);
  forward<6>(builder);
  forward<7>(builder);

  builder.static_method(
      "push", [](py::object ctx) { ctx.attr("push")(); }, py::arg("ctx"),
      py::doc("Makes `ctx` the current context of this thread."));
  builder.static_method(
      "pop",
      [](py::object ctx) {
        // Errors derived from Exception are dropped, so a failed pop does not raise, while
        // KeyboardInterrupt and SystemExit still propagate.
        try {
          ctx.attr("pop")();
        } catch (py::error_already_set& error) {
          if (!error.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        }
      },
      py::arg("ctx"),
      py::doc("Pops `ctx` from this thread's context stack; failures are ignored."));
  builder.fast_static_method(
      "synchronize",
      orvane::binding::fast_function<&synchronize_stream>(
          "synchronize", "synchronize(stream)\n--\n\nWaits until the work on `stream` is done.",
          kModule));
  // device defaults to 0, which findCudaDeviceDRV turns into a lookup of the command line.
  builder.static_method("init", &init, py::arg("device") = 0,
                        py::doc("Counts one more user of the process-wide context, creating it "
                                "on the first call."));

  builder.static_method("findCudaDevice", &find_cuda_device,
                        py::doc("The CUDA device named on the command line (-device=N), else 0."));
  builder.static_method(
      "findCudaDeviceDRV",
      [](py::object device_id) {
        py::object ordinal =
            py::bool_(device_id) ? device_id : py::object(cuda_class().attr("findCudaDevice")());
        return driver().attr("Device")(ordinal);
      },
      py::arg("device_id"), py::doc("The driver's Device for `device_id`, or the one found."));
  builder.static_method(
      "checkCmdLineFlag",
      [](py::object string_ref) { return flag_position(string_ref, nullptr).has_value(); },
      py::arg("stringRef"), py::doc("Whether the command line holds the flag -stringRef."));
  builder.static_method("getCmdLineArgumentInt", &get_cmd_line_argument_int, py::arg("stringRef"),
                        py::doc("The integer value of -stringRef=N on the command line."));

  builder.fast_static_method(
      "cudaEventSynchronize",
      orvane::binding::fast_function<&synchronize_event>(
          "cudaEventSynchronize", "cudaEventSynchronize(e)\n--\n\nWaits for event `e`.", kModule));
  builder.static_method(
      "cudaEventQuery", [](py::object e) { return e.attr("query")(); }, py::arg("e"),
      py::doc("Whether event `e` has completed."));
  builder.static_method(
      "cudaEventElapsedTime",
      [](py::object start, py::object stop) { return stop.attr("time_since")(start); },
      py::arg("start"), py::arg("stop"),
      py::doc("Milliseconds between the events `start` and `stop`."));
  // Device handles and contexts are not released here: the binding frees
  // them when they are discarded, and the context lives until process exit.
  builder.static_method(
      "free", [](py::object) {}, py::arg("obj"),
      py::doc("Nothing: device memory is freed when its handle is discarded."));
  // Only waits for the context's work; deinit clears the recorded context afterwards.
  builder.static_method(
      "destroyContext", [](py::object ctx) { ctx.attr("synchronize")(); }, py::arg("ctx"),
      py::doc("Waits for the work of `ctx`; the context itself lives until process exit."));
  builder.static_method("deinit", &deinit,
                        py::doc("Counts one user less, releasing the context at zero."));
  return builder.build();
}

}  // namespace

// The enum and sys globals are set before CUDA is built; flag_position reads sys through
// this_module.
ORVANE_MODULE("orvane.common.cuda_helper", m) {
  this_module.bind(m);
  m.attr("enum") = py::module_::import("enum");
  m.attr("sys") = py::module_::import("sys");
  py::object backend = ClassBuilder(kModule, "CUDABackend")
                           .base(import_attr("enum", "Enum"))
                           .attr("PYCUDA", py::str("pycuda"))
                           .build();
  m.attr("CUDABackend") = backend;
  m.attr("BACKEND") = backend.attr("PYCUDA");
  if (m.attr("BACKEND").equal(backend.attr("PYCUDA"))) {
    // Unguarded: without PyCUDA the module fails to load with its import error.
    m.attr("cuda") = py::module_::import("pycuda.driver");
    // Brings threading.Lock in as the module global Lock, which build_cuda_class calls to make
    // init_lock.
    PythonModule("threading").import_into(m, {"Lock"});
    m.attr("atexit") = py::module_::import("atexit");
    // Built last, once cuda, Lock and atexit are all module globals.
    m.attr("CUDA") = build_cuda_class(m);
  }
}

}  // namespace orvane::common
