// ArdelTRTEngineRunner, execution half: shape-change detection and
// re-allocation, host and device copies, the synchronous run with TensorRT's
// log checked for errors, raw and asynchronous forward passes and the
// rotation of binding sets.
#include <string>

#include "binding/python_calls.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/engines/trt_engine/members.hpp"

namespace orvane::frameworks::trt_engine {

using binding::builtin;
using binding::raise_builtin;

namespace {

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

// Enqueues one execution; a refused enqueue is an error, not a silent
// success with stale outputs.
void execute(py::handle self, py::handle stream, py::handle bindings) {
  py::object success = self.attr("execution_context")
                           .attr("execute_async_v2")("bindings"_a = bindings,
                                                     "stream_handle"_a = stream.attr("handle"));
  if (!py::bool_(success)) {
    builtin("print")("Failed to run execute_async_v2");
    raise_builtin(PyExc_RuntimeError,
                  "TensorRT could not enqueue the execution (execute_async_v2 "
                  "returned false)");
  }
}

// The route of inputs bound by address: the set's device outputs (CPU
// output) or its output tensors (GPU output) receive the results.
py::list explicit_bindings(py::handle self, py::handle set, py::handle x) {
  require_cuda_tensors(x);
  const bool cpu =
      self.attr("_output_device").equal(this_module.global("InferenceHardware").attr("CPU"));
  py::object outputs = cpu ? py::object(set.attr("device_outputs"))
                           : py::object(data_pointers(set.attr("host_outputs")));
  return placed_bindings(set, data_pointers(x), outputs);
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

void copy_host_inputs(py::object self, py::object x, py::object binding_index) {
  follow_shape_change(self, x, binding_index);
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

void copy_device_inputs(py::object self, py::object x, py::object binding_index) {
  follow_shape_change(self, x, binding_index);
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

void copy_device_bindings_to_host(py::object self, py::object telemetry_dict,
                                  py::object synchronize, py::object binding_index) {
  py::object timer = this_module.global("CPUTimer")();
  timer.attr("start")();
  py::object set = binding_set(self, binding_index);
  py::object stream = set.attr("stream");
  py::object copy = this_module.global("CUDA").attr("cuMemcpyDtoHAsync");
  py::list host_outputs = set.attr("host_outputs"), device_outputs = set.attr("device_outputs");
  const size_t count = std::min({py::len(host_outputs), py::len(device_outputs),
                                 py::len(set.attr("output_binding_indices"))});
  for (size_t i = 0; i < count; ++i) copy(host_outputs[i], device_outputs[i], stream);
  if (py::bool_(synchronize)) this_module.global("CUDA").attr("synchronize")(stream);
  py::object elapsed = timer.attr("stop")();
  if (py::bool_(telemetry_dict)) telemetry_dict["d_to_h"].attr("append")(elapsed);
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
  py::object stream = set.attr("stream");
  py::object cuda = this_module.global("CUDA");
  py::object timer =
      this_module.global("GPUTimer")("device"_a = self.attr("_device_id"), "stream"_a = stream);
  timer.attr("start")();
  py::list host_outputs = set.attr("host_outputs"), device_outputs = set.attr("device_outputs");
  const size_t count = std::min(py::len(host_outputs), py::len(device_outputs));
  for (size_t i = 0; i < count; ++i) {
    py::object tensor = host_outputs[i];
    cuda.attr("cuMemcpyDtoDAsync")(py::int_(tensor.attr("data_ptr")()), py::int_(device_outputs[i]),
                                   tensor_nbytes(tensor), stream);
  }
  if (py::bool_(synchronize)) cuda.attr("synchronize")(stream);
  py::object elapsed = timer.attr("stop")();
  if (py::bool_(telemetry_dict)) telemetry_dict["d_to_h"].attr("append")(elapsed);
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
  require_input_count(self, x, binding_index);
  follow_shape_change(self, x, binding_index);
  py::object cuda = this_module.global("CUDA");
  py::object capturer = self.attr("log_capturer");
  py::object trt_logs = capturer.attr("__enter__")();
  py::object host_outputs;
  try {
    py::object set = binding_set(self, binding_index);
    if (is_cuda_tensor(first_input(x))) {
      self.attr("_forward_pass")("bindings"_a = explicit_bindings(self, set, x),
                                 "synchronize"_a = true, "binding_index"_a = binding_index);
      if (self.attr("_output_device").equal(this_module.global("InferenceHardware").attr("CPU")))
        self.attr("_copy_outputs_to_binding")(binding_index, telemetry_dict);
    } else if (py::bool_(telemetry_dict)) {
      py::object start_copy = cuda.attr("createEvent")();
      py::object finish_copy = cuda.attr("createEvent")();
      cuda.attr("recordEvent")(start_copy, binding_set(self, binding_index).attr("stream"));
      self.attr("_copy_input_to_binding")("x"_a = x, "binding_index"_a = binding_index);
      cuda.attr("recordEvent")(finish_copy, binding_set(self, binding_index).attr("stream"));
      self.attr("_forward_pass")("synchronize"_a = true, "binding_index"_a = binding_index);
      telemetry_dict["h_to_d"].attr("append")(
          cuda.attr("cudaEventElapsedTime")(start_copy, finish_copy));
      self.attr("_copy_outputs_to_binding")(binding_index, telemetry_dict);
    } else {
      self.attr("_copy_input_to_binding")("x"_a = x, "binding_index"_a = binding_index);
      self.attr("_forward_pass")("binding_index"_a = binding_index);
      self.attr("_copy_outputs_to_binding")(binding_index, telemetry_dict);
    }
    py::object current = binding_set(self, binding_index);
    // The output copies are only enqueued: the results are handed out once
    // the set's stream has passed them.
    cuda.attr("synchronize")(current.attr("stream"));
    host_outputs = current.attr("host_outputs");
  } catch (py::error_already_set& error) {
    exit_with_error(capturer, error);
    throw;
  }
  capturer.attr("__exit__")(py::none(), py::none(), py::none());
  py::str output = trt_logs.attr("output");
  if (py::bool_(output) && output.attr("lower")().attr("__contains__")("error").cast<bool>()) {
    py::object error = builtin("RuntimeError")("A runtime error happened during inference: ",
                                               trt_logs.attr("output"));
    binding::raise_error(error);
  }
  capturer.attr("clear_buffer")();
  return host_outputs;
}

py::object async_forward_pass(py::object self, py::object x, py::object binding_index, py::kwargs) {
  if (!py::bool_(binding_index)) binding_index = self.attr("take_next_binding_index")();
  require_input_count(self, x, binding_index);
  follow_shape_change(self, x, binding_index);
  py::object set = binding_set(self, binding_index);
  py::object stream = set.attr("stream");
  py::object cuda = this_module.global("CUDA");
  if (is_cuda_tensor(first_input(x))) {
    execute(self, stream, explicit_bindings(self, set, x));
    if (self.attr("_output_device").equal(this_module.global("InferenceHardware").attr("CPU")))
      self.attr("_copy_outputs_to_binding")("binding_index"_a = binding_index,
                                            "synchronize"_a = false);
  } else {
    self.attr("_copy_input_to_binding")(x, binding_index);
    execute(self, stream,
            placed_bindings(set, set.attr("device_inputs"), set.attr("device_outputs")));
    self.attr("_copy_outputs_to_binding")("binding_index"_a = binding_index,
                                          "synchronize"_a = false);
  }
  py::object completed = cuda.attr("createEvent")();
  cuda.attr("recordEvent")(completed, stream);
  py::object handle =
      this_module.global("AsyncExecutionHandle")("device_to_host_completed_event"_a = completed,
                                                 "result_binding"_a = set.attr("host_outputs"));
  // What the queued work reads (bound tensors, the set's buffers) stays alive
  // until the handle has seen it finish.
  handle.attr("_in_flight") = py::make_tuple(x, set);
  return handle;
}

}  // namespace orvane::frameworks::trt_engine
