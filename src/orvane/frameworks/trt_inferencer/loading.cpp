// Loading a TensorRT model: one engine runner per inferencer, the input sizes
// taken from the runner's example inputs, and the runner's load failures
// mapped onto the package's exceptions.
#include <string>

#include "binding/raising.hpp"
#include "orvane/frameworks/trt_inferencer/members.hpp"

namespace orvane::frameworks::trt_inferencer {

namespace {

std::string text(py::handle value) {
  return py::str(value).cast<std::string>();
}

// Drops the leading batch axis, e.g. (8, 3, 224, 224) becomes (3, 224, 224). A shape of zero or
// one dimension comes back unchanged, so (8,) stays (8,).
py::tuple without_batch(py::handle shape) {
  py::tuple dims = py::reinterpret_borrow<py::tuple>(shape);
  if (dims.size() <= 1) return dims;
  py::list rest;
  for (size_t i = 1; i < dims.size(); ++i) rest.append(dims[i]);
  return py::tuple(rest);
}

// The runner is stored on self before its inputs are read, so if reading them fails,
// dispose_all_resources still finds a runner to drop. Only the first set of initial_host_inputs is
// read, and its arrays' shapes stand for the model's inputs.
void build_runner(py::object self) {
  py::object runner = this_module.global("ArdelTRTEngineRunner")(
      "trt_ckpt_path"_a = self.attr("_checkpoint_file"), "device"_a = self.attr("_device"),
      "inference_dtype"_a = self.attr("_inference_dtype"),
      "verbosity"_a = self.attr("_passed_logging_verbosity"),
      "profiling"_a = self.attr("_profiling"), "num_bindings"_a = self.attr("num_bindings"),
      "output_device"_a = self.attr("_output_device"));
  self.attr("model") = runner;
  py::list set_zero = py::list(runner.attr("initial_host_inputs"))[0];
  // An engine without inputs cannot be fed; the check below reports it.
  if (py::len(set_zero) > 0) {
    py::object first_shape = set_zero[0].attr("shape");
    // Only the first input's leading dimension is used, and only when that input has more than one
    // dimension; a one-dimensional first input yields None. With no inputs, max_batch_size is not
    // assigned here.
    self.attr("max_batch_size") =
        py::len(first_shape) > 1 ? py::object(first_shape[py::int_(0)]) : py::object(py::none());
  }
  py::list sizes, sizes_without_batch;
  for (py::handle array : set_zero) sizes.append(py::tuple(array.attr("shape")));
  for (py::handle shape : sizes) sizes_without_batch.append(without_batch(shape));
  self.attr("input_sizes_from_graph") = sizes;
  self.attr("input_sizes_from_graph_without_bs") = sizes_without_batch;
  // input_dims is overwritten with the sizes read from the graph, replacing any value set before
  // loading.
  self.attr("input_dims") = sizes_without_batch;
}

}  // namespace

// Maps the runner's failures by type: UnpicklingError becomes FailedToLoadCheckpointError,
// RuntimeError becomes ModelFrameworkRuntimeError and ValueError becomes ModelValueError. Each is
// raised with the caught exception passed along; anything else is re-thrown as it came.
void load_model(py::object self) {
  try {
    build_runner(self);
  } catch (py::error_already_set& error) {
    // Both strings are built before matching so every branch can embed the caught message; linesep
    // is read from the module's globals, which is why the messages span lines.
    const std::string linesep = text(this_module.global("linesep"));
    const std::string caught = text(error.value());
    if (error.matches(this_module.global("UnpicklingError"))) {
      this_module.raise("FailedToLoadCheckpointError",
                        "The model checkpoint could not be deserialized." + linesep +
                            "Please verify that the checkpoint is a valid TensorRT checkpoint, "
                            "at " +
                            text(self.attr("_checkpoint_file")) + "." + linesep +
                            "Error: " + caught,
                        error.value());
    }
    if (error.matches(PyExc_RuntimeError)) {
      this_module.raise(
          "ModelFrameworkRuntimeError",
          "TensorRT ran into an error while loading the model." + linesep + "Error: " + caught,
          error.value());
    }
    if (error.matches(PyExc_ValueError)) {
      this_module.raise("ModelValueError",
                        "TensorRT received an invalid value/arguement an error while loading the "
                        "model: " +
                            caught,
                        error.value());
    }
    throw;
  }
}

// Checks the runner and both size lists through the base's _assert_checkpoint_component, each with
// its own message.
void assert_loaded_successfully(py::object self) {
  py::object check = self.attr("_assert_checkpoint_component");
  check(self.attr("model"), "The TensorRT Engine did not load successfully.");
  check(self.attr("input_sizes_from_graph_without_bs"), "The TensorRT input sizes.");
  check(self.attr("input_sizes_from_graph"),
        "The TensorRT input sizes could not be inferred from the graph.");
}

// Dropping the runner releases the engine, its context and binding sets; a
// second call, or one after a failed construction, finds nothing to drop.
void dispose_all_resources(py::object self) {
  self.attr("_delete_instance_resource")("model");
}

}  // namespace orvane::frameworks::trt_inferencer
