// ArdelTRTEngineRunner, execution half: shape-change detection and
// re-allocation, host and device copies, the synchronous run with TensorRT's
// log checked for errors, raw and asynchronous forward passes and the
// rotation of binding sets.
#include <memory>
#include <string>
#include <vector>

#include "binding/python_calls.hpp"
#include "binding/raising.hpp"
#include "binding/scope_exit.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/engines/engine_utils/trt_engine_binding.hpp"
#include "orvane/frameworks/engines/trt_engine/members.hpp"

namespace orvane::frameworks::trt_engine {

using binding::attribute;
using binding::builtin;
using binding::call_method;
using binding::interned;
using binding::raise_builtin;
using binding::raise_error;
using binding::steal;

namespace {

// Names of the per-call path, interned once: lookups with them skip hashing.
struct Names {
  PyObject* self = interned("self");
  PyObject* x = interned("x");
  PyObject* telemetry_dict = interned("telemetry_dict");
  PyObject* binding_index = interned("binding_index");
  PyObject* trt_engine_bindings = interned("trt_engine_bindings");
  PyObject* plan = interned("_execution_plan");
  PyObject* execution_context = interned("execution_context");
  PyObject* execute_async_v2 = interned("execute_async_v2");
  PyObject* get_binding_shape = interned("get_binding_shape");
  PyObject* shape = interned("shape");
  PyObject* nbytes = interned("nbytes");
  PyObject* log_capturer = interned("log_capturer");
  PyObject* pending_work = interned("_pending_work");
  PyObject* CUDA = interned("CUDA");
  PyObject* cudaEventSynchronize = interned("cudaEventSynchronize");
  PyObject* np = interned("np");
  PyObject* empty_like = interned("empty_like");
  PyObject* empty = interned("empty");
  PyObject* dtype = interned("dtype");
  PyObject* ascontiguousarray = interned("ascontiguousarray");
  PyObject* htod = interned("cuMemcpyHtoD");
  PyObject* dtoh = interned("cuMemcpyDtoHAsync");
  PyObject* synchronize = interned("synchronize");
  PyObject* execute_keywords =
      steal(Py_BuildValue("(ss)", "bindings", "stream_handle")).release().ptr();
};

constexpr auto names = &binding::interned_names<Names>;

// Whether the runner hands its results out in host memory.
bool outputs_to_cpu(py::handle self) {
  return engines::engine_utils::outputs_to_cpu(self.attr("_output_device"),
                                               this_module.global("InferenceHardware"));
}

py::object binding_set(py::handle self, py::handle binding_index) {
  return py::list(
      self.attr("trt_engine_bindings"))[py::reinterpret_borrow<py::object>(binding_index)];
}

bool is_torch_tensor(py::handle value) {
  return this_module.has_global("torch") &&
         py::isinstance(value, this_module.global("torch").attr("Tensor"));
}

bool is_cuda_tensor(py::handle value) {
  return is_torch_tensor(value) &&
         py::str(value.attr("device").attr("type")).cast<std::string>() == "cuda";
}

py::object first_input(py::handle x) {
  return py::reinterpret_borrow<py::object>(x)[py::int_(0)];
}

// Every input must be where the first one says: a host array bound as device
// memory would be read as garbage by the engine.
void require_cuda_tensors(py::handle x) {
  size_t position = 0;
  for (py::handle input : x) {
    if (!is_cuda_tensor(input)) {
      raise_builtin(PyExc_ValueError, "Input " + std::to_string(position) +
                                          " is not a CUDA tensor while input 0 is: inputs bound "
                                          "by their device address must all lie on the GPU");
    }
    ++position;
  }
}

// Inputs are bound by position, one per input binding of the set.
void require_input_count(size_t expected, size_t given) {
  if (given != expected) {
    raise_builtin(PyExc_ValueError, "The engine takes " + std::to_string(expected) +
                                        " inputs, got " + std::to_string(given));
  }
}

void require_input_count(py::handle self, py::handle x, py::handle binding_index) {
  const size_t expected = py::len(binding_set(self, binding_index).attr("input_binding_indices"));
  require_input_count(expected, py::len(x));
}

py::object tensor_nbytes(py::handle tensor) {
  return py::object(tensor.attr("element_size")()) * py::object(tensor.attr("nelement")());
}

// Bytes the engine reads for input `position` of a set at its current shape.
py::object input_binding_nbytes(py::handle self, py::handle set, size_t position) {
  py::object index = py::list(set.attr("input_binding_indices"))[position];
  py::object shape = py::list(set.attr("input_shapes"))[position];
  py::object trt = this_module.global("trt");
  py::object np_type = engines::engine_utils::binding_numpy_type(trt, self.attr("engine"), index);
  return engines::engine_utils::binding_nbytes(trt, this_module.global("np"), np_type, shape);
}

void require_input_size(py::handle self, py::handle set, size_t position, py::handle nbytes) {
  py::object needed = input_binding_nbytes(self, set, position);
  if (!needed.equal(nbytes)) {
    py::object index = py::list(set.attr("input_binding_indices"))[position];
    raise_builtin(
        PyExc_ValueError,
        "Input '" +
            py::str(self.attr("engine").attr("get_binding_name")(index)).cast<std::string>() +
            "' holds " + py::str(nbytes).cast<std::string>() + " bytes, its device buffer holds " +
            py::str(needed).cast<std::string>());
  }
}

// Inputs whose shapes differ from the context's: every binding set is
// replaced. Work still queued on the old sets finishes first, so their
// buffers are not released under it.
void follow_shape_change(py::object self, py::object x, py::object binding_index) {
  if (!self.attr("x_does_not_match_current_engine_binding_shapes")(x, binding_index).cast<bool>())
    return;
  for (py::handle old_set : py::list(self.attr("trt_engine_bindings")))
    this_module.global("CUDA").attr("synchronize")(old_set.attr("stream"));
  py::dict(self.attr("_pending_work")).clear();
  self.attr("trt_engine_bindings") =
      self.attr("_binding_manager").attr("allocate_new_engine_bindings")(x);
  // The plan of the old sets would keep their buffers alive.
  if (py::hasattr(self, "_execution_plan")) py::delattr(self, "_execution_plan");
}

// The bindings list TensorRT takes: each address at its binding index (the
// indices of other profiles hold 0), so engines whose inputs and outputs
// interleave, or that run a profile other than 0, get the right buffers.
py::list placed_bindings(py::handle set, py::handle input_addresses, py::handle output_addresses) {
  py::list input_indices = set.attr("input_binding_indices");
  py::list output_indices = set.attr("output_binding_indices");
  long size = 0;
  for (py::handle index : input_indices) size = std::max(size, index.cast<long>() + 1);
  for (py::handle index : output_indices) size = std::max(size, index.cast<long>() + 1);
  py::list bindings;
  for (long i = 0; i < size; ++i) bindings.append(0);
  size_t position = 0;
  for (py::handle address : input_addresses)
    bindings[input_indices[position++]] = py::int_(py::reinterpret_borrow<py::object>(address));
  position = 0;
  for (py::handle address : output_addresses)
    bindings[output_indices[position++]] = py::int_(py::reinterpret_borrow<py::object>(address));
  return bindings;
}

py::list data_pointers(py::handle tensors) {
  py::list pointers;
  for (py::handle tensor : tensors) pointers.append(py::int_(tensor.attr("data_ptr")()));
  return pointers;
}

// The position of the set that the integer `binding_index` names among
// `count` sets, found as indexing the list finds it: negative indices count
// from the end, and one beyond the sets, or too large for an index, fails
// with the list's IndexError.
size_t position_among(py::handle binding_index, size_t count) {
  const auto sets = static_cast<Py_ssize_t>(count);
  Py_ssize_t position = PyNumber_AsSsize_t(binding_index.ptr(), PyExc_IndexError);
  if (position == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (position < 0) position += sets;
  if (position < 0 || position >= sets) raise_builtin(PyExc_IndexError, "list index out of range");
  return static_cast<size_t>(position);
}

// The key of the set at `binding_index` among the work queued on the sets:
// its position from the start, so that -1 and n-1 find the same work.
py::object pending_key(py::handle self, py::handle binding_index) {
  const size_t count = py::len(attribute(self.ptr(), names().trt_engine_bindings));
  return steal(PyLong_FromSize_t(position_among(binding_index, count)));
}

// An asynchronous pass still queued on a set (under its pending_key) is
// waited for before the set takes new inputs: its results must come from its
// own inputs.
void settle_pending_work(py::handle self, py::handle key) {
  py::object pending = attribute(self.ptr(), names().pending_work);
  if (!PyDict_Check(pending.ptr())) pending = py::dict(pending);
  PyObject* queued = binding::dict_get(pending, key);
  if (!queued) return;
  py::object event = py::reinterpret_borrow<py::object>(queued);
  if (PyDict_DelItem(pending.ptr(), key.ptr()) != 0) throw py::error_already_set();
  call_method(this_module.global(names().CUDA), names().cudaEventSynchronize, event);
}

// New buffers shaped like a set's outputs. Every call's results land in
// buffers of their own, so an array a caller holds never changes afterwards.
py::list fresh_outputs(py::handle self, py::handle set) {
  py::list outputs;
  const bool cpu = outputs_to_cpu(self);
  py::object empty_like = this_module.global("np").attr("empty_like");
  for (py::handle output : set.attr("host_outputs")) {
    if (cpu) {
      outputs.append(empty_like(output));
    } else {
      outputs.append(this_module.global("torch").attr("empty")(
          "size"_a = py::tuple(output.attr("shape")), "dtype"_a = output.attr("dtype"),
          "device"_a = "cuda"));
    }
  }
  return outputs;
}

[[noreturn]] void refuse_execution() {
  builtin("print")("Failed to run execute_async_v2");
  raise_builtin(PyExc_RuntimeError,
                "TensorRT could not enqueue the execution (execute_async_v2 returned false)");
}

// Enqueues one execution; a refused enqueue is an error, not a silent
// success with stale outputs.
void execute(py::handle self, py::handle stream, py::handle bindings) {
  py::object success = self.attr("execution_context")
                           .attr("execute_async_v2")("bindings"_a = bindings,
                                                     "stream_handle"_a = stream.attr("handle"));
  if (!py::bool_(success)) refuse_execution();
}

}  // namespace

bool is_dynamic(py::handle shape) {
  for (py::handle dimension : shape) {
    if (dimension.cast<long>() < 0) return true;
  }
  return false;
}

bool shapes_differ(py::object self, py::object x, py::object binding_index) {
  py::object context = self.attr("execution_context");
  size_t position = 0;
  for (py::handle input : x) {
    py::object index =
        py::list(binding_set(self, binding_index).attr("input_binding_indices"))[position];
    py::tuple current = py::tuple(context.attr("get_binding_shape")(index));
    py::tuple given = py::tuple(input.attr("shape"));
    if (!current.equal(given)) {
      this_module.global("logger").attr("debug")(
          py::str("The inputs shape of binding {} changed from {} to {}.")
              .format(position, current, given));
      return true;
    }
    ++position;
  }
  return false;
}

void copy_input_to_binding(py::object self, py::object x, py::object binding_index) {
  if (py::isinstance(first_input(x), this_module.global("np").attr("ndarray"))) {
    self.attr("_copy_host_inputs_to_device_inputs")(x, binding_index);
  } else {
    self.attr("_copy_device_inputs_to_device_inputs")(x, binding_index);
  }
}

namespace {

// The copies alone, for callers that have already followed a shape change.
void upload_host_inputs(py::handle self, py::handle x, py::handle binding_index) {
  py::object set = binding_set(self, binding_index);
  py::object copy = this_module.global("CUDA").attr("cuMemcpyHtoD");
  py::object contiguous = this_module.global("np").attr("ascontiguousarray");
  py::list device_inputs = set.attr("device_inputs");
  size_t position = 0;
  for (py::handle host_input : x) {
    if (position >= py::len(device_inputs)) break;
    py::object array = contiguous(host_input);
    require_input_size(self, set, position, array.attr("nbytes"));
    copy(device_inputs[position++], array);
  }
}

void upload_device_inputs(py::handle self, py::handle x, py::handle binding_index) {
  py::object set = binding_set(self, binding_index);
  py::object stream = set.attr("stream");
  py::object cuda = this_module.global("CUDA");
  py::list device_inputs = set.attr("device_inputs");
  size_t position = 0;
  for (py::handle tensor : x) {
    if (position >= py::len(device_inputs)) break;
    py::object engine_input = device_inputs[position];
    py::object size = tensor_nbytes(tensor);
    require_input_size(self, set, position, size);
    if (is_cuda_tensor(tensor)) {
      cuda.attr("cuMemcpyDtoDAsync")(py::int_(engine_input), py::int_(tensor.attr("data_ptr")()),
                                     size, stream);
    } else {
      // A tensor in host memory: its address is no device address.
      py::object host = tensor.attr("detach")().attr("contiguous")().attr("numpy")();
      cuda.attr("cuMemcpyHtoD")(engine_input, host);
    }
    ++position;
  }
}

}  // namespace

void copy_host_inputs(py::object self, py::object x, py::object binding_index) {
  follow_shape_change(self, x, binding_index);
  upload_host_inputs(self, x, binding_index);
}

void copy_device_inputs(py::object self, py::object x, py::object binding_index) {
  follow_shape_change(self, x, binding_index);
  upload_device_inputs(self, x, binding_index);
}

namespace {

// The set's device outputs copied into `outputs` (host arrays, or device
// tensors for a GPU output device), enqueued on the set's stream; timed, and
// the time appended under "d_to_h", only when a telemetry map is given.
void copy_outputs_into(py::handle self, py::handle set, py::handle outputs,
                       py::handle telemetry_dict, bool synchronize) {
  py::object stream = set.attr("stream");
  py::object cuda = this_module.global("CUDA");
  const bool timed = binding::truthy(telemetry_dict);
  const bool cpu = outputs_to_cpu(self);
  py::object timer;
  if (timed) {
    timer = cpu ? this_module.global("CPUTimer")()
                : this_module.global("GPUTimer")("device"_a = self.attr("_device_id"),
                                                 "stream"_a = stream);
    timer.attr("start")();
  }
  py::list targets = py::reinterpret_borrow<py::list>(outputs);
  py::list device_outputs = set.attr("device_outputs");
  if (cpu) {
    py::object copy = cuda.attr("cuMemcpyDtoHAsync");
    const size_t count = std::min(
        {targets.size(), device_outputs.size(), py::len(set.attr("output_binding_indices"))});
    for (size_t i = 0; i < count; ++i) copy(targets[i], device_outputs[i], stream);
  } else {
    const size_t count = std::min(targets.size(), device_outputs.size());
    for (size_t i = 0; i < count; ++i) {
      py::object tensor = targets[i];
      cuda.attr("cuMemcpyDtoDAsync")(py::int_(tensor.attr("data_ptr")()),
                                     py::int_(device_outputs[i]), tensor_nbytes(tensor), stream);
    }
  }
  if (synchronize) cuda.attr("synchronize")(stream);
  if (timed) telemetry_dict["d_to_h"].attr("append")(timer.attr("stop")());
}

// The inputs copied into the set's device inputs (numpy arrays by
// synchronous copies, tensors on the set's stream); the caller has followed
// any shape change.
void copy_inputs_into_set(py::handle self, py::handle x, py::handle binding_index) {
  if (py::isinstance(first_input(x), this_module.global("np").attr("ndarray"))) {
    upload_host_inputs(self, x, binding_index);
  } else {
    upload_device_inputs(self, x, binding_index);
  }
}

// The route of inputs bound by address into `outputs`: on a CPU output
// device the engine writes the set's device outputs, which are then copied
// out; on a GPU output device it writes straight into the output tensors.
void execute_bound_inputs(py::handle self, py::handle set, py::handle x, py::handle outputs,
                          py::handle telemetry_dict) {
  require_cuda_tensors(x);
  const bool cpu = outputs_to_cpu(self);
  py::object stream = set.attr("stream");
  py::object targets =
      cpu ? py::object(set.attr("device_outputs")) : py::object(data_pointers(outputs));
  execute(self, stream, placed_bindings(set, data_pointers(x), targets));
  if (cpu) copy_outputs_into(self, set, outputs, telemetry_dict, false);
}

}  // namespace

void copy_device_bindings_to_host(py::object self, py::object telemetry_dict,
                                  py::object synchronize, py::object binding_index) {
  py::object set = binding_set(self, binding_index);
  copy_outputs_into(self, set, set.attr("host_outputs"), telemetry_dict, py::bool_(synchronize));
}

void copy_outputs_to_binding(py::object self, py::object binding_index, py::object telemetry_dict,
                             py::object synchronize) {
  if (outputs_to_cpu(self)) {
    self.attr("_copy_device_bindings_to_host")("telemetry_dict"_a = telemetry_dict,
                                               "binding_index"_a = binding_index,
                                               "synchronize"_a = synchronize);
    return;
  }
  py::object set = binding_set(self, binding_index);
  copy_outputs_into(self, set, set.attr("host_outputs"), telemetry_dict, py::bool_(synchronize));
}

py::object take_next_binding_index(py::object self) {
  py::object lock = self.attr("_bindings_lock");
  lock.attr("acquire")();
  return binding::leaving(
      [&] {
        py::object advanced = py::object(self.attr("_last_used_binding")) + py::int_(1);
        py::object sets = self.attr("num_binding_sets");
        // The floored remainder, as Python's % gives it.
        py::object next = steal(PyNumber_Remainder(advanced.ptr(), sets.ptr()));
        self.attr("_last_used_binding") = next;
        return py::object(self.attr("_last_used_binding"));
      },
      [&](const py::tuple&) { lock.attr("release")(); });
}

py::object forward_pass(py::object self, py::object synchronize, py::object binding_index,
                        py::kwargs kwargs) {
  ExecutionScope scope(self);
  py::object cuda = this_module.global("CUDA");
  py::object input_consumed = cuda.attr("createEvent")();
  py::object started = cuda.attr("createEvent")();
  py::object complete = cuda.attr("createEvent")();
  py::object set = binding_set(self, binding_index);
  py::list bindings;
  if (kwargs.contains("bindings")) {
    for (py::handle address : kwargs["bindings"])
      bindings.append(py::int_(py::reinterpret_borrow<py::object>(address)));
  } else {
    bindings = placed_bindings(set, set.attr("device_inputs"), set.attr("device_outputs"));
  }
  py::object stream = set.attr("stream");
  cuda.attr("recordEvent")(started, stream);
  execute(self, stream, bindings);
  cuda.attr("recordEvent")(complete, stream);
  py::object handle = this_module.global("TRTExecutionHandle")(
      "input_consumed_event"_a = input_consumed, "execution_started_event"_a = started,
      "execution_complete_event"_a = complete);
  if (py::bool_(synchronize)) handle.attr("wait")();
  return handle;
}

namespace {

// What a run of host inputs needs of one binding set, worked out once per
// generation of binding sets instead of on every call: its buffers, the
// bindings list TensorRT takes, and the bytes each input must hold.
struct OutputLayout {
  py::object buffer;
  py::object shape;
  py::object dtype;
};

struct SetPlan {
  py::object stream;
  py::object stream_handle;
  py::list device_inputs;
  py::list device_outputs;
  py::list host_outputs;
  // Each host output's shape and dtype as it was planned, for new arrays
  // made without reading them through the array's attributes.
  std::vector<OutputLayout> output_layouts;
  py::list input_indices;
  py::list bindings;
  std::vector<py::object> input_nbytes;
};

struct ExecutionPlan {
  py::object made_from;  // the list of binding sets the plan describes
  py::list sets;         // the records, for index lookups as the list does them
  std::vector<SetPlan> plans;
  bool cpu_outputs = false;
};

ExecutionPlan* make_plan(py::handle self, py::handle sets) {
  auto plan = std::make_unique<ExecutionPlan>();
  plan->made_from = py::reinterpret_borrow<py::object>(sets);
  plan->sets = py::list(py::reinterpret_borrow<py::object>(sets));
  plan->cpu_outputs = outputs_to_cpu(self);
  for (py::handle set : plan->sets) {
    SetPlan entry;
    entry.stream = set.attr("stream");
    entry.stream_handle = entry.stream.attr("handle");
    entry.device_inputs = set.attr("device_inputs");
    entry.device_outputs = set.attr("device_outputs");
    entry.host_outputs = set.attr("host_outputs");
    for (py::handle output : entry.host_outputs) {
      OutputLayout layout;
      if (base_inferencer::is_ndarray(output.ptr())) {
        layout = {py::reinterpret_borrow<py::object>(output),
                  attribute(output.ptr(), names().shape), attribute(output.ptr(), names().dtype)};
      }
      entry.output_layouts.push_back(std::move(layout));
    }
    entry.input_indices = set.attr("input_binding_indices");
    entry.bindings = placed_bindings(set, entry.device_inputs, entry.device_outputs);
    for (size_t position = 0; position < entry.input_indices.size(); ++position)
      entry.input_nbytes.push_back(input_binding_nbytes(self, set, position));
    plan->plans.push_back(std::move(entry));
  }
  ExecutionPlan* made = plan.get();
  py::capsule kept(plan.release(), [](void* held) { delete static_cast<ExecutionPlan*>(held); });
  if (PyObject_SetAttr(self.ptr(), names().plan, kept.ptr()) != 0) throw py::error_already_set();
  return made;
}

// The plan of the runner's current binding sets, made anew whenever the list
// has been replaced.
ExecutionPlan& current_plan(py::handle self) {
  py::object sets = attribute(self.ptr(), names().trt_engine_bindings);
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!dict) throw py::error_already_set();
  py::object instance_dict = steal(dict);
  PyObject* kept = binding::dict_get(instance_dict, names().plan);
  if (kept && PyCapsule_CheckExact(kept)) {
    auto* plan = static_cast<ExecutionPlan*>(PyCapsule_GetPointer(kept, nullptr));
    if (plan && plan->made_from.is(sets)) return *plan;
  }
  return *make_plan(self, sets);
}

// Whether `binding_index` is an integer of some kind, as list indices are.
// Anything else takes the general route, where indexing the list of sets
// fails with the list's own error.
bool is_index(py::handle binding_index) {
  return PyIndex_Check(binding_index.ptr());
}

// The position of the set at the integer `binding_index` in the plan.
size_t set_position(const ExecutionPlan& plan, py::handle binding_index) {
  return position_among(binding_index, plan.plans.size());
}

bool host_shapes_differ(py::handle context, py::handle x, const SetPlan& set) {
  const Py_ssize_t count = PyList_GET_SIZE(x.ptr());
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::object current =
        call_method(context, names().get_binding_shape, set.input_indices[i].ptr());
    if (!PyTuple_Check(current.ptr())) current = steal(PySequence_Tuple(current.ptr()));
    py::object given = attribute(PyList_GET_ITEM(x.ptr(), i), names().shape);
    if (!current.equal(given)) return true;
  }
  return false;
}

// New arrays shaped like a set's host outputs, from the planned layouts while
// the set still holds the arrays they were read from.
py::list fresh_host_outputs(py::handle np, const SetPlan& set) {
  const Py_ssize_t count = PyList_GET_SIZE(set.host_outputs.ptr());
  py::list outputs(count);
  py::object empty;
  py::object empty_like;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* output = PyList_GET_ITEM(set.host_outputs.ptr(), i);
    py::object fresh;
    const auto position = static_cast<size_t>(i);
    if (position < set.output_layouts.size() &&
        set.output_layouts[position].buffer.ptr() == output) {
      if (!empty) empty = attribute(np.ptr(), names().empty);
      PyObject* args[] = {set.output_layouts[position].shape.ptr(),
                          set.output_layouts[position].dtype.ptr()};
      fresh = binding::vectorcall(empty, args, 2);
    } else {
      if (!empty_like) empty_like = attribute(np.ptr(), names().empty_like);
      fresh = empty_like(py::handle(output));
    }
    PyList_SET_ITEM(outputs.ptr(), i, fresh.release().ptr());
  }
  return outputs;
}

// TensorRT's log captured around one run (how capture works as a whole:
// members.hpp, above the capture functions): the process-wide wrapper step by
// step, any other capturer through its own methods.
class CaptureWindow {
 public:
  // The outputs of `work()`, run inside a window. The window is left once on
  // every way out: after an error of the work (any C++ exception) with that
  // error's details, which then propagates; otherwise cleanly, and the run
  // fails if TensorRT logged an error in it.
  template <typename Work>
  static py::list around(py::handle self, Work&& work) {
    CaptureWindow window(self);
    py::list outputs = binding::leaving(
        std::forward<Work>(work), [&](const py::tuple& arguments) { window.leave(arguments); });
    window.check_log();
    return outputs;
  }

 private:
  explicit CaptureWindow(py::handle self)
      : capturer_(attribute(self.ptr(), names().log_capturer)),
        wrapper_(is_log_wrapper(capturer_)) {
    if (wrapper_) {
      state_ = capture_state(capturer_);
      open_capture(capturer_, state_);
      trt_logs_ = capturer_;
    } else {
      trt_logs_ = capturer_.attr("__enter__")();
    }
  }

  void leave(const py::tuple& exit_arguments) {
    if (wrapper_) {
      close_capture(capturer_, state_, exit_arguments);
    } else {
      capturer_.attr("__exit__")(*exit_arguments);
    }
  }

  // After a clean leave: a buffer that reports an error is kept for the
  // caller to read, any other is emptied.
  void check_log() {
    if (wrapper_) {
      if (captured_anything(state_)) raise_if_error_logged();
      clear_capture(state_);
      return;
    }
    raise_if_error_logged();
    capturer_.attr("clear_buffer")();
  }

  void raise_if_error_logged() const {
    py::str output = trt_logs_.attr("output");
    if (py::bool_(output) && output.attr("lower")().attr("__contains__")("error").cast<bool>()) {
      raise_error(builtin("RuntimeError")("A runtime error happened during inference: ",
                                          trt_logs_.attr("output")));
    }
  }

  py::object capturer_;
  bool wrapper_;
  py::dict state_;  // the wrapper's, for the calling thread
  py::object trt_logs_;
};

bool takes_host_route(py::handle x, py::handle telemetry_dict, py::handle binding_index) {
  return PyList_Check(x.ptr()) && PyList_GET_SIZE(x.ptr()) > 0 &&
         base_inferencer::is_ndarray(PyList_GET_ITEM(x.ptr(), 0)) && is_index(binding_index) &&
         !binding::truthy(telemetry_dict);
}

// run() for numpy inputs into host outputs without telemetry, the usual
// prediction: the same steps as the general route, on the plan of the
// current binding sets.
py::object run_host_inputs(py::handle self, py::handle x, py::handle binding_index,
                           ExecutionPlan* plan) {
  size_t position = set_position(*plan, binding_index);
  const size_t count = static_cast<size_t>(PyList_GET_SIZE(x.ptr()));
  require_input_count(plan->plans[position].input_indices.size(), count);
  py::object context = attribute(self.ptr(), names().execution_context);
  if (host_shapes_differ(context, x, plan->plans[position])) {
    follow_shape_change(py::reinterpret_borrow<py::object>(self),
                        py::reinterpret_borrow<py::object>(x),
                        py::reinterpret_borrow<py::object>(binding_index));
    plan = &current_plan(self);
    position = set_position(*plan, binding_index);
    context = attribute(self.ptr(), names().execution_context);
  }
  settle_pending_work(self, steal(PyLong_FromSize_t(position)));
  const SetPlan& set = plan->plans[position];
  py::object cuda = this_module.global(names().CUDA);
  py::object np = this_module.global(names().np);
  return CaptureWindow::around(self, [&] {
    py::list outputs = fresh_host_outputs(np, set);
    py::object contiguous = attribute(np.ptr(), names().ascontiguousarray);
    for (size_t i = 0; i < count && i < set.device_inputs.size(); ++i) {
      py::object array = contiguous(py::handle(PyList_GET_ITEM(x.ptr(), i)));
      py::object nbytes = attribute(array.ptr(), names().nbytes);
      if (!nbytes.equal(set.input_nbytes[i]))
        require_input_size(self, plan->sets[position], i, nbytes);
      call_method(cuda, names().htod, set.device_inputs[i].ptr(), array);
    }
    PyObject* execute_args[] = {context.ptr(), set.bindings.ptr(), set.stream_handle.ptr()};
    py::object success = binding::vectorcall_method(names().execute_async_v2, execute_args, 1,
                                                    names().execute_keywords);
    if (!py::bool_(success)) refuse_execution();
    const size_t outputs_count = std::min(outputs.size(), set.device_outputs.size());
    for (size_t i = 0; i < outputs_count; ++i)
      call_method(cuda, names().dtoh, outputs[i].ptr(), set.device_outputs[i].ptr(), set.stream);
    call_method(cuda, names().synchronize, set.stream);
    return outputs;
  });
}

py::object run(py::object self, py::object x, py::object telemetry_dict, py::object binding_index) {
  ExecutionScope scope(self);
  if (takes_host_route(x, telemetry_dict, binding_index)) {
    ExecutionPlan& plan = current_plan(self);
    if (plan.cpu_outputs) return run_host_inputs(self, x, binding_index, &plan);
  }
  require_input_count(self, x, binding_index);
  follow_shape_change(self, x, binding_index);
  settle_pending_work(self, pending_key(self, binding_index));
  py::object cuda = this_module.global("CUDA");
  return CaptureWindow::around(self, [&] {
    py::object set = binding_set(self, binding_index);
    py::object stream = set.attr("stream");
    py::list outputs = fresh_outputs(self, set);
    if (is_cuda_tensor(first_input(x))) {
      execute_bound_inputs(self, set, x, outputs, telemetry_dict);
    } else if (py::bool_(telemetry_dict)) {
      py::object start_copy = cuda.attr("createEvent")();
      py::object finish_copy = cuda.attr("createEvent")();
      cuda.attr("recordEvent")(start_copy, stream);
      copy_inputs_into_set(self, x, binding_index);
      cuda.attr("recordEvent")(finish_copy, stream);
      execute(self, stream,
              placed_bindings(set, set.attr("device_inputs"), set.attr("device_outputs")));
      cuda.attr("cudaEventSynchronize")(finish_copy);
      telemetry_dict["h_to_d"].attr("append")(
          cuda.attr("cudaEventElapsedTime")(start_copy, finish_copy));
      copy_outputs_into(self, set, outputs, telemetry_dict, false);
    } else {
      copy_inputs_into_set(self, x, binding_index);
      execute(self, stream,
              placed_bindings(set, set.attr("device_inputs"), set.attr("device_outputs")));
      copy_outputs_into(self, set, outputs, telemetry_dict, false);
    }
    // The copies are only enqueued: the results are handed out once the
    // set's stream has passed them.
    cuda.attr("synchronize")(stream);
    return outputs;
  });
}

// run(self, x, telemetry_dict=None, binding_index=0, **kwargs); other keywords
// are accepted and unused.
py::object fast_run(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* const parameters[] = {names().self, names().x, names().telemetry_dict,
                                  names().binding_index};
  binding::FastArguments bound =
      binding::bind_fast_arguments("run", parameters, 4, args, nargs, kwnames);
  if (!bound.slots[0]) binding::raise_missing_argument("run", "self");
  if (!bound.slots[1]) binding::raise_missing_argument("run", "x");
  auto given = [&](size_t slot, py::object otherwise) {
    return bound.slots[slot] ? py::reinterpret_borrow<py::object>(bound.slots[slot]) : otherwise;
  };
  return run(given(0, py::none()), given(1, py::none()), given(2, py::none()),
             given(3, py::int_(0)));
}

}  // namespace

py::object run_function() {
  return binding::fast_function<&fast_run>(
      "run",
      "run(self, x, telemetry_dict=None, binding_index=0, **kwargs)\n--\n\n"
      ":param x: Input to network of type List, containing NDArrays with shape (N,C,H,W)\n"
      ":param binding_index:\n:return: Output of network on the proper device with shape (N**)",
      kModule);
}

py::object async_forward_pass(py::object self, py::object x, py::object binding_index, py::kwargs) {
  ExecutionScope scope(self);
  if (!py::bool_(binding_index)) binding_index = self.attr("take_next_binding_index")();
  require_input_count(self, x, binding_index);
  follow_shape_change(self, x, binding_index);
  py::object key = pending_key(self, binding_index);
  settle_pending_work(self, key);
  py::object set = binding_set(self, binding_index);
  py::object stream = set.attr("stream");
  py::object cuda = this_module.global("CUDA");
  py::list outputs = fresh_outputs(self, set);
  if (is_cuda_tensor(first_input(x))) {
    execute_bound_inputs(self, set, x, outputs, py::none());
  } else {
    copy_inputs_into_set(self, x, binding_index);
    execute(self, stream,
            placed_bindings(set, set.attr("device_inputs"), set.attr("device_outputs")));
    copy_outputs_into(self, set, outputs, py::none(), false);
  }
  py::object completed = cuda.attr("createEvent")();
  cuda.attr("recordEvent")(completed, stream);
  py::dict(self.attr("_pending_work"))[key] = completed;
  py::object handle = this_module.global("AsyncExecutionHandle")(
      "device_to_host_completed_event"_a = completed, "result_binding"_a = outputs);
  // What the queued work reads (bound tensors, the set's buffers) stays alive
  // until the handle has seen it finish.
  handle.attr("_in_flight") = py::make_tuple(x, set);
  return handle;
}

}  // namespace orvane::frameworks::trt_engine
