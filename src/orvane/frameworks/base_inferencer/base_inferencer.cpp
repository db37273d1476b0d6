// The module orvane.frameworks.base_inferencer: its imports, constants, the
// class BaseInferencer assembled member by member in definition order, and the
// timing generator of the benchmark engine.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "binding/python_module.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/base_inferencer/members.hpp"

namespace orvane::frameworks::base_inferencer {

using binding::builtin;
using binding::ClassBuilder;
using binding::PythonModule;

namespace {

// Strong references that live as long as the process: the module stays in
// sys.modules once imported, and the class with it.
PyObject* g_class = nullptr;

// Replaces the held reference: the previous one, if any, is released and a new strong reference to
// `value` is taken, so calling again does not pile up references.
void keep(PyObject*& slot, py::handle value) {
  Py_XDECREF(slot);
  slot = value.inc_ref().ptr();
}

// The getter is marked abstract before it is wrapped, so the property reports
// __isabstractmethod__; with ABC among the bases, a subclass must override it before it can be
// instantiated.
py::object abstract_property(ClassBuilder& builder, const char* name,
                             py::object (*getter)(py::object), const char* doc) {
  return builtin("property")(
      ClassBuilder::abstract_member(builder.make_method(name, getter, py::doc(doc))));
}

// Binds the globals the class's methods read at call time. GPUtilWrapper and jtopWrapper are bound
// under the names GPUtil and jtop, so code here using those names reaches the wrappers, not the
// libraries; importing orvane.common.utils runs that module's initialisation first.
void bind_imports(py::module_& m) {
  m.attr("gc") = py::module_::import("gc");
  m.attr("time") = py::module_::import("time");
  PythonModule("abc").import_into(m, {"ABC", "abstractmethod"});
  PythonModule("datetime").import_into(m, {"datetime"});
  PythonModule("pathlib").import_into(m, {"Path"});
  PythonModule("typing").import_into(
      m, {"Iterable", "Tuple", "Optional", "Union", "List", "Dict", "Any"});
  m.attr("np") = py::module_::import("numpy");
  PythonModule("orvane.common.enums.inference_hardware").import_into(m, {"InferenceHardware"});
  PythonModule("orvane.common.enums.benchmark_mode").import_into(m, {"BenchmarkMode"});
  PythonModule("orvane.common.data_classes.inferencer_benchmark_result")
      .import_into(m, {"ModelBenchmarks"});
  PythonModule("orvane.common.data_classes.tensor_metadata").import_into(m, {"TensorMetadata"});
  PythonModule("orvane.common.exceptions")
      .import_into(m, {"InputDimensionsNotSpecifiedError", "FailedToLoadCheckpointError",
                       "ForwardPassNotImplemented"});
  PythonModule("orvane.common.logger_factory").import_into(m, {"ILogger"});
  PythonModule utils("orvane.common.utils");
  m.attr("GPUtil") = utils.import("GPUtilWrapper");
  utils.import_into(m, {"get_timer", "cached_property"});
  m.attr("jtop") = utils.import("jtopWrapper");
  PythonModule("orvane.inference.config").import_into(m, {"GPU_PRESENT"});
  remember_cpu_timer(utils.import("CPUTimer"));
}

// Member order in the calls below is the order of the class namespace. It reads cached_property,
// ILogger, ABC, DYNAMIC_BATCH_SIZE_INDICATORS and BENCHMARK_WARMUP_CALLS from `m`, so the imports
// and constants must be bound before this runs.
py::object build_class(py::module_& m) {
  ClassBuilder builder(kModuleName, "BaseInferencer");
  // A property computed once per object, with the getter named like it.
  py::object cached_property = m.attr("cached_property");
  // Captures locals by reference, so it is usable only inside build_class; the getter gets the
  // attribute's own name so its __name__ matches, and a doc is attached only when one is given.
  auto cached = [&cached_property, &builder](const char* name, py::object (*compute)(py::object),
                                             const char* doc = nullptr) {
    return cached_property(doc ? builder.make_method(name, compute, py::doc(doc))
                               : builder.make_method(name, compute));
  };
  // One None object serves as every optional parameter's default.
  const py::object none = py::none();

  // ILogger comes before ABC in the bases, and so before it in the method resolution order.
  builder.base(m.attr("ILogger")).base(m.attr("ABC"));
  // The class attribute and the module constant are the same list object, so a change to its
  // contents shows through both names.
  builder.attr("_dynamic_batch_size_indicators", m.attr("DYNAMIC_BATCH_SIZE_INDICATORS"));

  // Four methods (_assert_loaded_successfully, _load_model, _dispose_all_resources, predict) and
  // the two framework properties are abstract, so only a subclass overriding all six can be
  // instantiated. var_keywords follows _benchmark_loop and benchmark, giving each **predict_args.
  // Each cached entry computes its value once per object.
  builder
      .abstract_method("_assert_loaded_successfully", &assert_loaded_successfully,
                       py::doc("Verify the fields that _load_model set; raise "
                               "FailedToLoadCheckpointError when one is corrupt, invalid or "
                               "missing."))
      .abstract_method("_load_model", &load_model,
                       py::doc("Load the model's resources into memory and prepare for "
                               "inference. Raises FailedToLoadCheckpointError when loading "
                               "fails."))
      .method("_assert_checkpoint_component", &assert_checkpoint_component, py::arg("value"),
              py::arg("error_message"),
              py::doc("Raise FailedToLoadCheckpointError(error_message) when `value` is "
                      "falsy, stopping construction."))
      .method("_delete_instance_resource", &delete_instance_resource, py::arg("attribute_name"),
              py::doc("Drop the instance's reference to one resource so it can be freed."))
      .method("__init__", &init, py::arg("checkpoint_file"), py::arg("inference_hardware") = none,
              py::arg("input_dims") = none, py::arg("static_batch_size") = none,
              py::arg("inference_dtype") = none, py::arg("logging_verbosity") = none,
              py::doc("checkpoint_file: path of the checkpoint on the local disk. "
                      "inference_hardware: hardware the model is loaded on. input_dims: the "
                      "model's input dimensions, needed to build benchmark inputs. "
                      "static_batch_size: batch size the graph is frozen for, None when "
                      "dynamic. inference_dtype: numpy data type used for inference."))
      .property("checkpoint_file", &checkpoint_file,
                py::doc("The path of the model checkpoint on the local disk."))
      .method("_get_timer", &get_timer)
      .method("__del__", &finalise)
      .method("__call__", &call, py::arg("x"),
              py::doc("Runs a forward pass; the same as predict(x, **kwargs)."))
      .property("inference_dtype", &inference_dtype,
                py::doc("The numpy data type the model runs inference in."))
      .property("inference_hardware", &inference_hardware,
                py::doc("The hardware the model is loaded on."))
      .property("static_batch_size", &get_static_batch_size, &set_static_batch_size,
                py::doc("The batch size the graph is fixed to, or None when it is dynamic."))
      .property("input_dims", &get_input_dims, &set_input_dims,
                py::doc("The input dimensions of the model, one tuple per input."))
      .method("get_bottlenecks", &get_bottlenecks, py::arg("num_layers") = 10,
              py::doc("The `num_layers` most time-consuming layers of the graph, from the "
                      "profiling data."))
      .method("get_layers_profile_dataframe", &get_layers_profile_dataframe,
              py::doc(docs::kLayersProfile))
      .method("get_framework_specific_metadata", &get_framework_specific_metadata,
              py::doc("Unstructured metadata of the runtime and model, exposed on top of the "
                      "common legend fields."))
      .property("example_inputs", &example_inputs,
                py::doc("A batch of random inputs shaped as the model expects them."))
      .attr("inputs_metadata", cached("inputs_metadata", &compute_inputs_metadata))
      .attr("outputs_metadata", cached("outputs_metadata", &compute_outputs_metadata))
      .method("_get_inputs_metadata", &get_inputs_metadata)
      .method("_get_outputs_metadata", &get_outputs_metadata)
      .method("_get_metadata_for_legend", &get_metadata_for_legend,
              py::doc("The model's shallow metadata: everything inferable from the "
                      "checkpoint."))
      .method("_print_legend", &print_legend)
      .property("legend", &legend,
                py::doc("The model's legend: path, inputs, outputs, hardware and framework."))
      .private_method("__verify_input_dims", &verify_input_dims, py::arg("value"))
      .method("_benchmark_loop", &benchmark_loop, py::kw_only(), py::arg("benchmark_iter"),
              py::arg("include_io") = true, py::arg("benchmark_mode") = none)
      .var_keywords("predict_args")
      .method(
          "benchmark", &benchmark, py::arg("batch_size") = none, py::arg("input_dimensions") = none,
          py::arg("duration_sec") = none, py::arg("repetitions") = none,
          // Taken once, now: reassigning the constant later keeps this default.
          py::arg("warmup_calls") = py::object(m.attr("BENCHMARK_WARMUP_CALLS")),
          py::arg("dtype") = none, py::arg("include_io") = true, py::arg("telemetry_dict") = none,
          py::arg("benchmark_mode") = none, py::doc(docs::kBenchmark))
      .var_keywords("predict_args")
      .method("fetch_model_input_dimensions", &fetch_model_input_dimensions,
              py::doc(docs::kInputDimensions))
      .method("fetch_model_input_dtype", &fetch_model_input_dtype, py::doc(docs::kInputDtype))
      .method("fetch_model_batch_size", &fetch_model_batch_size, py::doc(docs::kBatchSize))
      .static_method("_is_batch_size_static", &is_batch_size_static, py::arg("dimensions"))
      .abstract_method("_dispose_all_resources", &dispose_all_resources,
                       py::doc("Free all of the instance's resources on the target hardware; "
                               "the instance cannot be used afterwards."))
      .method("predict_async", &predict_async, py::arg("x") = none,
              py::doc("Starts an asynchronous forward pass; unsupported unless a back-end "
                      "offers it."))
      .abstract_method("predict", &predict, py::arg("x") = none,
                       py::doc("Run a forward pass on the given input and return the model's "
                               "output. Every back-end implements it."))
      .method("_forward_pass", &forward_pass, py::arg("x"),
              py::doc("Run a forward pass without copying inputs and outputs; they must be "
                      "copied in advance."))
      .method("timed_predict", &timed_predict, py::arg("x"),
              py::doc("One prediction timed with the hardware's timer: (outputs, milliseconds)."))
      .method("_build_dummy_inputs", &build_dummy_inputs, py::arg("input_dims"),
              py::arg("dtype") = none)
      .method("_build_dummy_batch", &build_dummy_batch, py::arg("dummy_input"),
              py::arg("batch_size"), py::arg("dtype") = none)
      .attr("framework_type",
            abstract_property(builder, "framework_type", &framework_type, docs::kFrameworkType))
      .attr("framework_version", abstract_property(builder, "framework_version", &framework_version,
                                                   docs::kFrameworkVersion))
      .method("_get_memory", &get_memory, py::arg("attribute") = "used", py::arg("warn") = false)
      .attr("_model_memory_size", cached("_model_memory_size", &compute_model_memory_size,
                                         "Model memory footprint in MBs"))
      .method("_get_model_size", &get_model_size,
              py::doc("The model's memory footprint in MB. The base estimates it from the "
                      "checkpoint's size on disk; back-ends override it with a figure of their "
                      "runtime."))
      .method("_log_predict_shapes", &log_predict_shapes, py::arg("predict_args"));
  // Returns the finished class; the module initialiser both publishes it and keeps it through
  // remember_class.
  return builder.build();
}

}  // namespace

// Holds the class for base_class(), which back-ends' init_base relies on, from this module's
// initialisation onward.
void remember_class(py::object cls) {
  keep(g_class, cls);
}

// Returns a new reference to the kept class and is meaningful only after remember_class has run.
py::object base_class() {
  return py::reinterpret_borrow<py::object>(g_class);
}

// Uses the instance's concrete type, so a back-end subclass reports its own name rather than
// BaseInferencer.
std::string class_name(py::handle self) {
  return py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>();
}

}  // namespace orvane::frameworks::base_inferencer

ORVANE_MODULE("orvane.frameworks.base_inferencer", m) {
  namespace py = pybind11;
  namespace bi = orvane::frameworks::base_inferencer;
  // Bound first so that this_module.global lookups resolve against this module.
  bi::this_module.bind(m);
  bi::bind_imports(m);

  // The constants are set before build_class reads BENCHMARK_WARMUP_CALLS and
  // DYNAMIC_BATCH_SIZE_INDICATORS from the module.
  m.attr("BENCHMARK_DURATION") = 60.0;
  m.attr("BENCHMARK_WARMUP_CALLS") = 100;
  // In order, the indicators are -1, 0, "N", None and False; since False == 0 in Python, a
  // membership test finds 0 and False alike.
  py::list indicators;
  for (py::object entry :
       {py::object(py::int_(-1)), py::object(py::int_(0)), py::object(py::str("N")),
        py::object(py::none()), py::object(py::bool_(false))}) {
    indicators.append(entry);
  }
  m.attr("DYNAMIC_BATCH_SIZE_INDICATORS") = indicators;

  py::object cls = bi::build_class(m);
  m.attr("BaseInferencer") = cls;
  // Kept after publishing, so base_class() returns the same object the module exposes as
  // BaseInferencer.
  bi::remember_class(cls);
  // Built last, from a module where the class is already bound.
  m.attr("_timed_benchmark_iter") = bi::make_timed_benchmark_iter(m);
}
