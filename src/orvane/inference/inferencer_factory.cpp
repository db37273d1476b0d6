// InferencerFactory: the one place that knows which back-end class serves
// which framework. A back-end module (and with it its framework library) is
// imported only when a model of that framework is built, so a new back-end
// plugs in by adding its module under orvane.frameworks and a row here.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "binding/python_module.hpp"

namespace py = pybind11;
using orvane::binding::call_with_keywords;
using orvane::binding::ClassBuilder;
using orvane::binding::import_attr;
using orvane::binding::PythonModule;
using orvane::binding::raise_from;
using orvane::binding::text_of;

namespace {

constexpr const char* kModule = "orvane.inference.inferencer_factory";

constexpr const char* kNoVisibleGpu =
    "TensorRT is not supported on the current environment. There are no visible GPUs.";
constexpr const char* kTensorRtMissing =
    "TensorRT is not supported on the current environment. Please install the following packages "
    "for tensorrt support: ";

enum class HardwareRule { Caller, CpuOnly, GpuOnly };

struct Backend;

// What a back-end is built from, as the factory received it.
struct Request {
  py::object checkpoint_file, logging_verbosity, inference_hardware, input_dims, static_batch_size,
      inference_dtype;
  py::dict kwargs;
};

// A row's own steps: `check` runs before the hardware rule; `build` imports
// and constructs the back-end in place of the plain import and construction.
using Check = void (*)(const Request&);
using Build = py::object (*)(const Backend&, const Request&);

struct Backend {
  const char* member;  // FrameworkType member
  const char* module;
  const char* cls;
  HardwareRule hardware;
  bool takes_dtype;
  Check check = nullptr;
  Build build = nullptr;
};

void require_visible_gpu(const Request&);
py::object build_tensorrt(const Backend& backend, const Request& request);

// Tested in this order; the first row whose framework compares equal wins.
const Backend kBackends[] = {
    {"ONNX", "orvane.frameworks.onnx_inferencer", "OnnxInferencer", HardwareRule::Caller, true},
    {"PYTORCH", "orvane.frameworks.pytorch_inferencer", "PytorchInferencer", HardwareRule::Caller,
     false},
    {"OPENVINO", "orvane.frameworks.openvino_inferencer", "OpenVinoInferencer",
     HardwareRule::CpuOnly, false},
    {"TENSORFLOW2", "orvane.frameworks.tensorflow_inferencer", "TF2Inferencer",
     HardwareRule::Caller, false},
    {"KERAS", "orvane.frameworks.keras_inferencer", "KerasInferencer", HardwareRule::Caller, false},
    {"TORCHSCRIPT", "orvane.frameworks.torchscript_inferencer", "TorchScriptInferencer",
     HardwareRule::Caller, false},
    {"TFLITE", "orvane.frameworks.tflite_inferencer", "TFLiteInferencer", HardwareRule::Caller,
     false},
    {"COREML", "orvane.frameworks.coreml_inferencer", "CoreMLInferencer", HardwareRule::Caller,
     false},
    {"TENSORRT", "orvane.frameworks.trt_inferencer", "TRTInferencer", HardwareRule::GpuOnly, true,
     &require_visible_gpu, &build_tensorrt},
};

// Module-level names are read at call time, so a rebinding takes effect.
PythonModule this_module{kModule};

py::object global(const char* name) {
  return this_module.global(name);
}

// A back-end module that is not part of this build is reported like a
// back-end whose framework library is missing. (TensorRT maps every import
// failure itself.)
py::object import_backend(const Backend& backend) {
  try {
    return PythonModule(backend.module).import(backend.cls);
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_ModuleNotFoundError)) {
      // The back-end module itself, or the package that would hold it.
      py::object missing = py::getattr(error.value(), "name", py::none());
      const std::string module = backend.module;
      const std::string name = missing.is_none() ? "" : py::str(missing).cast<std::string>();
      if (!name.empty() && (name == module || module.rfind(name + ".", 0) == 0)) {
        py::object plugin_error = import_attr("orvane.common.exceptions", "PluginDependencyError");
        raise_from(plugin_error, error.value(), error.value());
      }
    }
    throw;
  }
}

py::object construct(py::handle cls, const Backend& backend, const Request& request) {
  using namespace py::literals;
  py::dict keywords("checkpoint_file"_a = request.checkpoint_file,
                    "inference_hardware"_a = request.inference_hardware,
                    "input_dims"_a = request.input_dims,
                    "static_batch_size"_a = request.static_batch_size);
  if (backend.takes_dtype) keywords["inference_dtype"] = request.inference_dtype;
  keywords["logging_verbosity"] = request.logging_verbosity;
  return call_with_keywords(cls, keywords, request.kwargs);
}

// The plain way: import the back-end's class, construct it.
py::object build_plain(const Backend& backend, const Request& request) {
  return construct(import_backend(backend), backend, request);
}

void warn_about_cuda_version(py::handle cuda_version, py::handle supported) {
  py::str message =
      py::str(
          "CUDA Warning: The current TensorRT version was compiled with a non-supported CUDA "
          "version {}.{}Please install CUDA in version {} or install another version of "
          "nvidia-tensorrt to use the GPU properly with TensorRT.")
          .format(cuda_version, global("linesep"), supported);
  py::object warning = import_attr("builtins", "RuntimeWarning")(message);
  import_attr("builtins", "print")(warning);
}

// TensorRT needs a visible GPU before anything else is looked at.
void require_visible_gpu(const Request&) {
  if (!py::bool_(global("GPU_PRESENT"))) {
    this_module.raise("FrameworkNotSupportedError", py::str(kNoVisibleGpu));
  }
}

// TensorRT's build: a CUDA driver outside the supported versions only warns,
// and any failure to load the TensorRT stack (its import, the CUDA driver's)
// means TensorRT is not supported here.
py::object build_tensorrt(const Backend& backend, const Request& request) {
  try {
    py::object cuda_version = py::module_::import("pycuda.driver").attr("get_version")();
    py::object supported = global("SUPPORTED_TENSORRT_CUDA_VERSIONS");
    if (!supported.contains(cuda_version)) warn_about_cuda_version(cuda_version, supported);
    py::object cls = PythonModule(backend.module).import(backend.cls);
    return construct(cls, backend, request);
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_OSError) || error.matches(PyExc_ImportError)) {
      this_module.raise("FrameworkNotSupportedError",
                        py::str(kTensorRtMissing) + py::str(error.value()), error.value());
    }
    throw;
  }
}

py::object get_inferencer_for_framework(py::object framework, py::object model_checkpoint_file_path,
                                        py::object logging_verbosity, py::object inference_hardware,
                                        py::object input_dims, py::object static_batch_size,
                                        py::object inference_dtype, py::kwargs kwargs) {
  py::object framework_type = global("FrameworkType");
  for (const Backend& backend : kBackends) {
    if (!framework.equal(framework_type.attr(backend.member))) continue;
    Request request{model_checkpoint_file_path,
                    logging_verbosity,
                    inference_hardware,
                    input_dims,
                    static_batch_size,
                    inference_dtype,
                    kwargs};
    if (backend.check) backend.check(request);
    // CPU-only and GPU-only back-ends refuse any other hardware asked for,
    // and run on theirs when none is.
    if (backend.hardware != HardwareRule::Caller) {
      py::object own = global("InferenceHardware")
                           .attr(backend.hardware == HardwareRule::CpuOnly ? "CPU" : "GPU");
      if (py::bool_(request.inference_hardware) && !request.inference_hardware.equal(own)) {
        this_module.raise("InvalidInferenceHardware", request.inference_hardware);
      }
      request.inference_hardware = own;
    }
    return (backend.build ? backend.build : build_plain)(backend, request);
  }
  py::list values;
  for (py::handle member : framework_type) values.append(member.attr("value"));
  this_module.raise("FrameworkNotSupportedError",
                    py::str("The specified framework: '") + text_of(framework) +
                        py::str("' is not supported. The supported frameworks are: ") +
                        text_of(values));
}

py::object create_inferencer_factory(py::object framework, py::object model_checkpoint_file_path,
                                     py::object logging_verbosity, py::object input_dims,
                                     py::object static_batch_size, py::object inference_hardware,
                                     py::object inference_dtype, py::kwargs kwargs) {
  py::object builder = global("InferencerFactory").attr("get_inferencer_for_framework");
  using namespace py::literals;
  py::dict keywords(
      "framework"_a = framework, "model_checkpoint_file_path"_a = model_checkpoint_file_path,
      "logging_verbosity"_a = logging_verbosity, "input_dims"_a = input_dims,
      "static_batch_size"_a = static_batch_size, "inference_hardware"_a = inference_hardware,
      "inference_dtype"_a = inference_dtype, **kwargs);
  return global("partial")(builder, **keywords);
}

}  // namespace

ORVANE_MODULE("orvane.inference.inferencer_factory", m) {
  this_module.bind(m);
  m.attr("partial") = import_attr("functools", "partial");
  m.attr("linesep") = import_attr("os", "linesep");
  for (const char* name : {"List", "Tuple", "Optional"}) m.attr(name) = import_attr("typing", name);
  m.attr("np") = py::module_::import("numpy");
  m.attr("GPU_PRESENT") = import_attr("orvane", "GPU_PRESENT");
  m.attr("InferenceHardware") = import_attr("orvane", "InferenceHardware");
  m.attr("FrameworkType") = import_attr("orvane.common.enums.framework_type", "FrameworkType");
  m.attr("FrameworkNotSupportedError") =
      import_attr("orvane.common.exceptions", "FrameworkNotSupportedError");
  m.attr("InvalidInferenceHardware") =
      import_attr("orvane.common.exceptions", "InvalidInferenceHardware");
  m.attr("SUPPORTED_TENSORRT_CUDA_VERSIONS") =
      import_attr("orvane.inference.config", "SUPPORTED_TENSORRT_CUDA_VERSIONS");

  py::none none;
  m.attr("InferencerFactory") =
      ClassBuilder(kModule, "InferencerFactory")
          .static_method("get_inferencer_for_framework", &get_inferencer_for_framework,
                         py::arg("framework"), py::arg("model_checkpoint_file_path"),
                         py::arg("logging_verbosity"), py::arg("inference_hardware") = none,
                         py::arg("input_dims") = none, py::arg("static_batch_size") = none,
                         py::arg("inference_dtype") = none,
                         py::doc("Imports the back-end of `framework` and constructs it with "
                                 "the given arguments."))
          .static_method("create_inferencer_factory", &create_inferencer_factory,
                         py::arg("framework"), py::arg("model_checkpoint_file_path"),
                         py::arg("logging_verbosity") = none, py::arg("input_dims") = none,
                         py::arg("static_batch_size") = none, py::arg("inference_hardware") = none,
                         py::arg("inference_dtype") = none,
                         py::doc("A deferred constructor: get_inferencer_for_framework bound "
                                 "to these arguments."))
          .build();
}
