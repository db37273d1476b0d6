// ArdelTRTEngineRunner, execution half: shape-change detection and
// re-allocation, host and device copies, the synchronous run with TensorRT's
// log checked for errors, raw and asynchronous forward passes and the
// rotation of binding sets.
#include <string>

#include "binding/raising.hpp"
#include "orvane/frameworks/engines/trt_engine/members.hpp"

namespace orvane::frameworks::trt_engine {

using binding::import_attr;
using binding::raise_builtin;
using binding::raise_error;

namespace {

py::object binding_set(py::handle self, py::handle binding_index) {
  return py::list(
      self.attr("trt_engine_bindings"))[py::reinterpret_borrow<py::object>(binding_index)];
}

bool is_torch_tensor(py::handle value) {
  py::module_ module = py::module_::import(kModule);
  return py::hasattr(module, "torch") && py::isinstance(value, module.attr("torch").attr("Tensor"));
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

void require_input_count(py::handle self, py::handle x, py::handle binding_index) {
  const size_t expected = py::len(binding_set(self, binding_index).attr("input_binding_indices"));
  if (py::len(x) != expected) {
    raise_builtin(PyExc_ValueError, "The engine takes " + std::to_string(expected) +
                                        " inputs, got " + std::to_string(py::len(x)));
  }
}

py::object tensor_nbytes(py::handle tensor) {
  return py::object(tensor.attr("element_size")()) * py::object(tensor.attr("nelement")());
}

// Bytes the engine reads for input `position` of a set at its current shape.
py::object input_binding_nbytes(py::handle self, py::handle set, size_t position) {
  py::object index = py::list(set.attr("input_binding_indices"))[position];
  py::object shape = py::list(set.attr("input_shapes"))[position];
  py::object np_type = this_module.global("trt").attr("nptype")(
      self.attr("engine").attr("get_binding_dtype")(index));
  return py::object(this_module.global("trt").attr("volume")(shape)) *
         py::object(this_module.global("np").attr("dtype")(np_type).attr("itemsize"));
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

// An asynchronous pass still queued on a set is waited for before the set
// takes new inputs: its results must come from its own inputs.
void settle_pending_work(py::handle self, py::handle binding_index) {
  py::dict pending = self.attr("_pending_work");
  if (!pending.contains(binding_index)) return;
  py::object event = pending[binding_index];
  PyDict_DelItem(pending.ptr(), binding_index.ptr());
  this_module.global("CUDA").attr("cudaEventSynchronize")(event);
}

// New buffers shaped like a set's outputs. Every call's results land in
// buffers of their own, so an array a caller holds never changes afterwards.
py::list fresh_outputs(py::handle self, py::handle set) {
  py::list outputs;
  const bool cpu =
      self.attr("_output_device").is(this_module.global("InferenceHardware").attr("CPU"));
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

// Enqueues one execution; a refused enqueue is an error, not a silent
// success with stale outputs.
void execute(py::handle self, py::handle stream, py::handle bindings) {
  py::object success = self.attr("execution_context")
                           .attr("execute_async_v2")("bindings"_a = bindings,
                                                     "stream_handle"_a = stream.attr("handle"));
  if (!py::bool_(success)) {
    import_attr("builtins", "print")("Failed to run execute_async_v2");
    raise_builtin(PyExc_RuntimeError,
                  "TensorRT could not enqueue the execution (execute_async_v2 "
                  "returned false)");
  }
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
  const bool timed = PyObject_IsTrue(telemetry_dict.ptr()) == 1;
  const bool cpu =
      self.attr("_output_device").is(this_module.global("InferenceHardware").attr("CPU"));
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
  const bool cpu =
      self.attr("_output_device").equal(this_module.global("InferenceHardware").attr("CPU"));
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
  if (self.attr("_output_device").is(this_module.global("InferenceHardware").attr("CPU"))) {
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
  try {
    py::object advanced = py::object(self.attr("_last_used_binding")) + py::int_(1);
    py::object sets = self.attr("num_binding_sets");
    // The floored remainder, as Python's % gives it.
    py::object next =
        py::reinterpret_steal<py::object>(PyNumber_Remainder(advanced.ptr(), sets.ptr()));
    if (!next) throw py::error_already_set();
    self.attr("_last_used_binding") = next;
    py::object result = self.attr("_last_used_binding");
    lock.attr("release")();
    return result;
  } catch (...) {
    lock.attr("release")();
    throw;
  }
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

py::object run(py::object self, py::object x, py::object telemetry_dict, py::object binding_index,
               py::kwargs) {
  ExecutionScope scope(self);
  require_input_count(self, x, binding_index);
  follow_shape_change(self, x, binding_index);
  settle_pending_work(self, binding_index);
  py::object cuda = this_module.global("CUDA");
  py::object capturer = self.attr("log_capturer");
  py::object trt_logs = capturer.attr("__enter__")();
  py::list outputs;
  try {
    py::object set = binding_set(self, binding_index);
    py::object stream = set.attr("stream");
    outputs = fresh_outputs(self, set);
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
  } catch (py::error_already_set& error) {
    exit_with_error(capturer, error);
    throw;
  }
  capturer.attr("__exit__")(py::none(), py::none(), py::none());
  py::str output = trt_logs.attr("output");
  if (py::bool_(output) && output.attr("lower")().attr("__contains__")("error").cast<bool>()) {
    raise_error(import_attr("builtins", "RuntimeError")(
        "A runtime error happened during inference: ", trt_logs.attr("output")));
  }
  capturer.attr("clear_buffer")();
  return outputs;
}

py::object async_forward_pass(py::object self, py::object x, py::object binding_index, py::kwargs) {
  ExecutionScope scope(self);
  if (!py::bool_(binding_index)) binding_index = self.attr("take_next_binding_index")();
  require_input_count(self, x, binding_index);
  follow_shape_change(self, x, binding_index);
  settle_pending_work(self, binding_index);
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
  py::dict(self.attr("_pending_work"))[binding_index] = completed;
  py::object handle = this_module.global("AsyncExecutionHandle")(
      "device_to_host_completed_event"_a = completed, "result_binding"_a = outputs);
  // What the queued work reads (bound tensors, the set's buffers) stays alive
  // until the handle has seen it finish.
  handle.attr("_in_flight") = py::make_tuple(x, set);
  return handle;
}

}  // namespace orvane::frameworks::trt_engine
