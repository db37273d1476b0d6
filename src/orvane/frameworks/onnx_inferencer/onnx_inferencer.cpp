// orvane.frameworks.onnx_inferencer: the ONNX Runtime back-end. Importing
// the module imports onnxruntime (or fails with PluginDependencyError) and
// defines OnnxInferencer on top of BaseInferencer.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/onnx_inferencer/members.hpp"

namespace orvane::frameworks::onnx_inferencer {

namespace {

using binding::ClassBuilder;
using binding::PythonModule;
namespace docs = base_inferencer::docs;

// "proling" is kept as written on purpose: callers may match the docstring.
constexpr const char* kBottlenecksDoc =
    "\n        Gets the n most time-consuming layers in the graph from the proling data.\n        ";
// Docstring for the private method registered near the end of build_class. Its leading newline and
// eight-space indents give it the layout of an indented Python docstring.
constexpr const char* kWarnDoc =
    "\n        Make sure the onnxruntime was compiled for inference hardware. That is, if the "
    "target hardware is a GPU,\n"
    "        we should have onnxruntime-gpu imported, else we should have onnxruntime imported.\n"
    "\n"
    "        :param  inference_hardware: The Local Machine Hardware accelerator to run the "
    "inference on.\n"
    "        Please see the InferenceHardware enum for the list of supported values.\n"
    "        ";

// The two imports of one attempt at making ONNX Runtime available.
void import_runtime_once(py::module_& m) {
  // InvalidArgument is bound in m before onnxruntime itself is bound as onnx_rt. An exception from
  // either import leaves this function unhandled, and import_runtime decides whether to retry. If
  // the first attempt fails after InvalidArgument was bound, the retry binds it again.
  PythonModule("onnxruntime.capi.onnxruntime_pybind11_state").import_into(m, {"InvalidArgument"});
  m.attr("onnx_rt") = py::module_::import("onnxruntime");
}

// matches() follows the class hierarchy, so subclasses such as ModuleNotFoundError also count as
// an import failure here.
bool is_import_failure(const py::error_already_set& error) {
  return error.matches(PyExc_ImportError);
}

// A first failure to import ONNX Runtime may come from CUDA libraries that
// CuPy loads as a side effect, so CuPy is imported before one more attempt.
void import_runtime(py::module_& m) {
  // There are at most two attempts. Only an OSError or ImportError from the first attempt leads to
  // the CuPy retry.
  try {
    import_runtime_once(m);
    return;
  } catch (py::error_already_set& first) {
    // Any other exception type propagates unchanged, and CuPy is never imported.
    if (!first.matches(PyExc_OSError) && !is_import_failure(first)) throw;
    try {
      // cupy is bound as the module global cp. If importing cupy itself raises, the inner handler
      // treats that like a failed second runtime import.
      m.attr("cp") = py::module_::import("cupy");
      import_runtime_once(m);
    } catch (py::error_already_set& retry) {
      // The first failure becomes the __context__ of the retry's exception, as a nested Python
      // except block would chain it. inc_ref is needed because PyException_SetContext steals a
      // reference to the context.
      PyException_SetContext(retry.value().ptr(), first.value().inc_ref().ptr());
      // A retry that fails with a non-import error, such as an OSError, is rethrown with the first
      // failure attached. Only an ImportError is turned into the plugin dependency error.
      if (!is_import_failure(retry)) throw;
      base_inferencer::raise_plugin_dependency_error(this_module, retry.value());
    }
  }
}

// m must already hold BaseInferencer, which import_backend_globals binds in the module init before
// this is called.
py::object build_class(py::module_& m) {
  auto none = py::none();

  ClassBuilder builder(kModule, "OnnxInferencer");
  builder.base(m.attr("BaseInferencer"));
  builder.method("_load_model", [](py::object self) { load_model(self); });
  builder.method("_assert_loaded_successfully",
                 [](py::object self) { assert_loaded_successfully(self); });
  builder.method(
      "__init__",
      [](py::object self, py::object checkpoint_file, py::object inference_hardware,
         py::object input_dims, py::object static_batch_size, py::object inference_dtype,
         py::object logging_verbosity, py::object profiling, py::object session_options) {
        // The session fields start as None, and the caller's options are stored before init_base
        // runs. They therefore already exist on self for anything init_base touches.
        self.attr("sess") = py::none();
        self.attr("sess_options") = session_options;
        self.attr("inputs_specifications") = py::none();
        self.attr("inputs_count") = py::none();
        self.attr("profiling") = profiling;
        // Arguments go positionally in init_base's parameter order, which puts logging_verbosity
        // before inference_dtype, unlike this constructor's own signature.
        base_inferencer::init_base(self, checkpoint_file, inference_hardware, input_dims,
                                   static_batch_size, logging_verbosity, inference_dtype);
      },
      py::arg("checkpoint_file"), py::arg("inference_hardware") = none,
      py::arg("input_dims") = none, py::arg("static_batch_size") = none,
      py::arg("inference_dtype") = none, py::arg("logging_verbosity") = none,
      py::arg("profiling") = false, py::arg("session_options") = none,
      py::doc("Creates an ONNX Runtime session for the checkpoint on the given hardware."));
  builder.method("_get_inputs_metadata", [](py::object self) { return inputs_metadata(self); });
  builder.method("_get_outputs_metadata", [](py::object self) { return outputs_metadata(self); });
  builder.method("_get_dimensions_from_graph",
                 [](py::object self) { return dimensions_from_graph(self); });
  builder.method(
      "fetch_model_input_dimensions",
      [](py::object self) { return base_inferencer::input_dimensions_from_graph(self); },
      py::doc(docs::kInputDimensions));
  builder.method(
      "fetch_model_input_dtype", [](py::object self) { return model_input_dtype(self); },
      py::doc(docs::kInputDtype));
  builder.method(
      "fetch_model_batch_size",
      [](py::object self) { return base_inferencer::batch_size_from_graph(self); },
      py::doc(docs::kBatchSize));
  // predict bypasses pybind11's argument dispatch. It is registered with fast_method and uses the
  // builtin that predict_function builds over prediction.cpp's vectorcall-style predict.
  builder.fast_method("predict", predict_function(kModule));
  builder.method(
      "get_layers_profile_dataframe",
      [](py::object self) { return layers_profile_dataframe(self); },
      py::doc(docs::kLayersProfile));
  // num_layers defaults to 10 and goes unchanged to nlargest on the profile table.
  builder.method(
      "get_bottlenecks",
      [](py::object self, py::object num_layers) { return bottlenecks(self, num_layers); },
      py::arg("num_layers") = 10, py::doc(kBottlenecksDoc));
  builder.method("_dispose_all_resources", [](py::object self) { dispose_all_resources(self); });
  builder.private_method(
      "__warn_if_runtime_compiled_for_wrong_hardware",
      [](py::object self, py::object inference_hardware) {
        warn_if_runtime_compiled_for_wrong_hardware(self, inference_hardware);
      },
      py::arg("inference_hardware"), py::doc(kWarnDoc));
  // The version is read from the global onnx_rt at call time. It reports whichever onnxruntime
  // module import_runtime bound, whether on the first attempt or the retry.
  base_inferencer::add_framework_identity(builder, this_module, "ONNX", [] {
    return py::object(this_module.global("onnx_rt").attr("__version__"));
  });
  // The self argument is accepted and discarded. queries.cpp reaches the type conversion through
  // this attribute on self.
  builder.method(
      "_get_ort_type_to_numpy_type",
      [](py::object, py::object orb_type) { return ort_type_to_numpy_type(orb_type); },
      py::arg("orb_type"));
  return builder.build();
}

}  // namespace

}  // namespace orvane::frameworks::onnx_inferencer

// Order matters here. this_module is bound first so later global lookups resolve. The exception
// classes and TensorMetadata are imported before import_runtime, whose failure path hands
// this_module to raise_plugin_dependency_error.
ORVANE_MODULE("orvane.frameworks.onnx_inferencer", m) {
  namespace py = pybind11;
  using orvane::binding::PythonModule;
  using namespace orvane::frameworks::onnx_inferencer;
  this_module.bind(m);
  m.attr("json") = py::module_::import("json");
  m.attr("sys") = py::module_::import("sys");
  orvane::frameworks::base_inferencer::import_backend_globals(
      m, {{},
          {"ModelValueError", "FailedToLoadCheckpointError", "InvalidInferenceHardware",
           "PluginDependencyError", "ModelFrameworkNotLoadedError", "ModelFrameworkRuntimeError"},
          {"InferenceHardware", "NUM_OF_CPUS", "GPU_PRESENT"}});
  PythonModule("orvane.common.data_classes.tensor_metadata").import_into(m, {"TensorMetadata"});
  import_runtime(m);
  // The class is built last, once every global its builder reads from m, such as BaseInferencer,
  // is in place.
  m.attr("OnnxInferencer") = build_class(m);
}
