// orvane.frameworks.trt_inferencer: the TensorRT back-end. The module loads
// whether or not the engine runner can be imported; without it the module
// simply has no TRTInferencer, which the factory reports as TensorRT not
// being supported here.
#include "binding/fast_function.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/trt_inferencer/members.hpp"

namespace py = pybind11;
using orvane::binding::ClassBuilder;
using orvane::binding::PythonModule;
using namespace orvane::frameworks::trt_inferencer;

namespace {

// Docstring for _forward_pass. That method also takes a keyword-only `synchronize` flag, which
// defaults to true.
constexpr const char* kForwardPassDoc =
    "Runs a forward pass on the model, without copying the input/output tensors.\n"
    "The inputs and outputs should be copied in advance.";
// Docstring for _get_timer.
constexpr const char* kTimerDoc = "Returns a timer on the GPU that uses the current engine stream.";
// Docstring for __init__.
constexpr const char* kInitDoc = "Inferencer for TensorRT\n\n:param checkpoint_file:";

// Fills in the TensorRT attributes before calling init_base, so they already exist while the base
// initializer runs. Any extra keyword arguments are accepted and dropped.
void init(py::object self, py::object checkpoint_file, py::object static_batch_size,
          py::object device, py::object inference_dtype, py::object logging_verbosity,
          py::object profiling, py::object concurrency, py::object output_device, py::kwargs) {
  // Placeholders set to None. Nothing in this function reads them.
  self.attr("model") = py::none();
  self.attr("_passed_logging_verbosity") = logging_verbosity;
  self.attr("max_batch_size") = py::none();
  self.attr("input_sizes_from_graph") = py::none();
  self.attr("input_sizes_from_graph_without_bs") = py::none();
  // PyLong_Check also accepts subclasses of int, so True and False pass. A float such as 0.0, or
  // None, raises AssertionError before any further attribute is set.
  if (!PyLong_Check(device.ptr())) {
    orvane::binding::raise_builtin(PyExc_AssertionError, "The device argument must be an integer.");
  }
  self.attr("_device") = device;
  self.attr("_profiling") = profiling;
  // The concurrency argument is stored as the number of binding sets; predict_async's docstring
  // refers to these binding sets.
  self.attr("num_bindings") = concurrency;
  self.attr("_output_device") = output_device;
  // The hardware handed to the base is always InferenceHardware.GPU. output_device is kept only as
  // `_output_device` and never reaches the base.
  orvane::frameworks::base_inferencer::init_base(
      self, checkpoint_file, this_module.global("InferenceHardware").attr("GPU"), py::none(),
      static_batch_size, logging_verbosity, inference_dtype);
}

// Every default that comes from `m` is read once, here, when the class is built: DEBUG,
// InferenceHardware.CPU, BENCHMARK_WARMUP_CALLS and TRTBenchmarkMode.DEFAULT. Rebinding those
// module names later does not change the defaults, and the names must already be imported when
// this runs.
py::object build_class(py::module_& m) {
  py::none none;
  // _benchmark_loop and benchmark both default their benchmark_mode to the same
  // TRTBenchmarkMode.DEFAULT object.
  py::object modes = m.attr("TRTBenchmarkMode");
  ClassBuilder builder(kModule, "TRTInferencer");
  // predict is registered as a fast method. Every other method goes through pybind11's argument
  // binding.
  builder.base(m.attr("BaseInferencer"))
      .method("__init__", &init, py::arg("checkpoint_file"), py::arg("static_batch_size") = none,
              py::arg("device") = 0, py::arg("inference_dtype") = none,
              py::arg("logging_verbosity") = m.attr("DEBUG"), py::arg("profiling") = false,
              py::arg("concurrency") = 1,
              py::arg("output_device") = m.attr("InferenceHardware").attr("CPU"), py::doc(kInitDoc))
      .method("_get_timer", &get_timer, py::doc(kTimerDoc))
      .method("_get_binding_metadata", &binding_metadata, py::arg("idx"))
      .method("_get_inputs_metadata", &inputs_metadata)
      .method("_get_outputs_metadata", &outputs_metadata)
      .method("get_framework_specific_metadata", &framework_specific_metadata,
              py::doc("The engine's facts for the legend."))
      .method("_load_model", &load_model)
      .method("_assert_loaded_successfully", &assert_loaded_successfully)
      .method("fetch_model_input_dimensions", &model_input_dimensions,
              py::doc(orvane::frameworks::base_inferencer::docs::kInputDimensions))
      .method("get_layers_profile_dataframe", &layers_profile_dataframe,
              py::doc("The per-layer time table (inferencers built with profiling only)."))
      .method("fetch_model_batch_size", &model_batch_size,
              py::doc(orvane::frameworks::base_inferencer::docs::kBatchSize))
      .method("fetch_model_input_dtype", &model_input_dtype,
              py::doc(orvane::frameworks::base_inferencer::docs::kInputDtype))
      .method("_input_handler", &input_handler, py::arg("x"))
      .fast_method("predict", predict_function())
      .method("predict_async", &predict_async, py::arg("x"),
              py::doc("Queues one prediction on the next binding set and returns its handle."))
      .method(
          "verify_inputs", &verify_inputs, py::arg("x"),
          py::doc("Checks inputs against the engine's input bindings and returns them unchanged."))
      .method("_forward_pass", &forward_pass, py::arg("x"), py::kw_only(),
              py::arg("synchronize") = true, py::doc(kForwardPassDoc))
      .method("_dispose_all_resources", &dispose_all_resources)
      .method("_benchmark_loop", &benchmark_loop, py::kw_only(), py::arg("benchmark_iter"),
              py::arg("include_io") = true, py::arg("benchmark_mode") = modes.attr("DEFAULT"))
      .method("_benchmark_loop_single_context_async", &benchmark_loop_single_context_async,
              py::kw_only(), py::arg("benchmark_iter"), py::arg("include_io") = true)
      .method("benchmark", &benchmark, py::arg("batch_size") = none,
              py::arg("input_dimensions") = none, py::arg("duration_sec") = none,
              py::arg("repetitions") = none,
              py::arg("warmup_calls") = m.attr("BENCHMARK_WARMUP_CALLS"),
              py::arg("include_io") = true, py::arg("dtype") = none,
              py::arg("telemetry_dict") = none, py::arg("benchmark_mode") = modes.attr("DEFAULT"),
              py::doc("Benchmarks the engine in a TensorRT benchmark mode."));
  // The lambda reads the module's TRT_VERSION each time it is invoked, so the current binding is
  // used rather than the one present when the class was built.
  orvane::frameworks::base_inferencer::add_framework_identity(
      builder, this_module, "TENSORRT", [] { return this_module.global("TRT_VERSION"); });
  // _get_model_size is added after the framework identity members.
  builder.method("_get_model_size", &model_size);
  return builder.build();
}

}  // namespace

// The imports must run in this order, before build_class, because build_class reads DEBUG,
// InferenceHardware, BENCHMARK_WARMUP_CALLS and TRTBenchmarkMode from `m`.
ORVANE_MODULE("orvane.frameworks.trt_inferencer", m) {
  // Binding comes first so that this_module.global works inside init and the fallback __getattr__.
  this_module.bind(m);
  PythonModule("logging").import_into(m, {"DEBUG"});
  PythonModule("os").import_into(m, {"linesep"});
  PythonModule("pickle").import_into(m, {"UnpicklingError"});
  // The groups are the typing names, the exception classes, InferenceHardware, and the warm-up
  // constant.
  orvane::frameworks::base_inferencer::import_backend_globals(
      m, {{"List", "Tuple", "Optional", "Dict", "Iterable", "Union"},
          {"ModelFrameworkRuntimeError", "ModelValueError", "FailedToLoadCheckpointError",
           "DTypeError", "MaxBatchSizeExceededError", "InvalidStaticBatchSize",
           "InvalidInputDimensions", "InputTypeError"},
          {"InferenceHardware"},
          {"BENCHMARK_WARMUP_CALLS"}});
  PythonModule("orvane.common.data_classes.inferencer_benchmark_result")
      .import_into(m, {"ModelBenchmarks"});
  PythonModule("orvane.common.data_classes.tensor_metadata").import_into(m, {"TensorMetadata"});
  PythonModule("orvane.common.enums.benchmark_mode").import_into(m, {"TRTBenchmarkMode"});
  PythonModule("orvane.common.utils").import_into(m, {"get_timer", "safe_lookup"});
  // Importing the config module runs its one-time hardware probe, if it has not run already.
  PythonModule("orvane.inference.config").import_into(m, {"TRT_VERSION"});
  // Only AssertionError and ImportError from the engine-runner import are absorbed. Any other
  // error propagates and the whole module fails to import.
  try {
    m.attr("ArdelTRTEngineRunner") =
        PythonModule("orvane.frameworks.engines.trt_engine").import("ArdelTRTEngineRunner");
  } catch (py::error_already_set& error) {
    // Without a usable TensorRT stack the module stays without the class:
    // asking for it is an AttributeError that says why (so hasattr and
    // getattr with a default answer), which `from ... import` reports as the
    // ImportError naming the class.
    if (!error.matches(PyExc_AssertionError) && !error.matches(PyExc_ImportError)) throw;
    // A module-level __getattr__ is consulted only for names that normal lookup does not find.
    // Because TRTInferencer is never set on this path, every lookup of it lands here.
    m.attr("__getattr__") = py::cpp_function(
        [](py::str name) -> py::object {
          std::string message = "module '" + std::string(kModule) + "' has no attribute '" +
                                name.cast<std::string>() + "'";
          // For example, a lookup of `TRTInferencer` yields "module
          // 'orvane.frameworks.trt_inferencer' has no attribute 'TRTInferencer': the TensorRT
          // engine runner is not available". Any other name gets the plain message.
          if (name.equal(py::str("TRTInferencer")))
            message += ": the TensorRT engine runner is not available";
          orvane::binding::raise_builtin(PyExc_AttributeError, message);
        },
        py::name("__getattr__"), py::arg("name"));
    // Returning here skips both build_class and remember_own_members.
    return;
  }
  m.attr("TRTInferencer") = build_class(m);
  remember_own_members(m.attr("TRTInferencer"));
}
