// InferencerFactory: builds the back-end that serves a framework. Which
// back-end that is, and the device it is bound to, is the frameworks table's;
// a back-end module (and with it its framework library) is imported only when
// a model of that framework is built.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "binding/python_module.hpp"
#include "orvane/common/frameworks_table.hpp"
#include "orvane/inference/load_request.hpp"

namespace orvane::inference {

namespace py = pybind11;
using orvane::binding::builtin;
using orvane::binding::call_with_keywords;
using orvane::binding::ClassBuilder;
using orvane::binding::import_attr;
using orvane::binding::PythonModule;
using orvane::binding::raise_from;
using orvane::common::Device;
using orvane::common::Framework;
using orvane::inference::LoadRequest;

namespace {

constexpr const char* kModule = "orvane.inference.inferencer_factory";

constexpr const char* kNoVisibleGpu =
    "TensorRT is not supported on the current environment. There are no visible GPUs.";
constexpr const char* kTensorRtMissing =
    "TensorRT is not supported on the current environment. Please install the following packages "
    "for tensorrt support: ";

// Module-level names are read at call time, so a rebinding takes effect.
PythonModule this_module{kModule};

py::object global(const char* name) {
  return this_module.global(name);
}

// A back-end module that is not part of this build is reported like a
// back-end whose framework library is missing. (The CUDA build maps every
// import failure itself.)
py::object import_backend(const Framework& backend) {
  try {
    return PythonModule(backend.module).import(backend.backend_class);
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

py::object construct(py::handle cls, const Framework& backend, const LoadRequest& request) {
  return call_with_keywords(cls, request.backend_keywords(backend.takes_dtype), request.extra);
}

// The plain way: import the back-end's class, construct it.
py::object build_plain(const Framework& backend, const LoadRequest& request) {
  return construct(import_backend(backend), backend, request);
}

void warn_about_cuda_version(py::handle cuda_version, py::handle supported) {
  py::str message =
      py::str(
          "CUDA Warning: The current TensorRT version was compiled with a non-supported CUDA "
          "version {}.{}Please install CUDA in version {} or install another version of "
          "nvidia-tensorrt to use the GPU properly with TensorRT.")
          .format(cuda_version, global("linesep"), supported);
  py::object warning = builtin("RuntimeWarning")(message);
  builtin("print")(warning);
}

// A back-end that needs CUDA (TensorRT's) needs a visible GPU before anything
// else is looked at.
void require_visible_gpu() {
  if (!py::bool_(global("GPU_PRESENT"))) {
    this_module.raise("FrameworkNotSupportedError", py::str(kNoVisibleGpu));
  }
}

// The build of a back-end that needs CUDA (TensorRT's): a CUDA driver outside
// the supported versions only warns, and any failure to load the stack (the
// back-end's import, the CUDA driver's) means TensorRT is not supported here.
py::object build_on_cuda(const Framework& backend, const LoadRequest& request) {
  try {
    py::object cuda_version = py::module_::import("pycuda.driver").attr("get_version")();
    py::object supported = global("SUPPORTED_TENSORRT_CUDA_VERSIONS");
    if (!supported.contains(cuda_version)) warn_about_cuda_version(cuda_version, supported);
    py::object cls = PythonModule(backend.module).import(backend.backend_class);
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
  const Framework* backend = orvane::common::find_framework(framework, framework_type);
  if (!backend) {
    this_module.raise("FrameworkNotSupportedError",
                      orvane::common::unsupported_framework_message(framework, framework_type));
  }
  LoadRequest request{framework,         model_checkpoint_file_path, logging_verbosity, input_dims,
                      static_batch_size, inference_hardware,         inference_dtype,   kwargs};
  if (backend->needs_cuda) require_visible_gpu();
  // A back-end bound to one device refuses any other hardware asked for, and
  // runs on its own when none is.
  if (backend->device != Device::Any) {
    py::object own = global("InferenceHardware")
                         .attr(orvane::common::default_hardware(backend->device,
                                                                py::bool_(global("GPU_PRESENT"))));
    if (py::bool_(request.inference_hardware) && !request.inference_hardware.equal(own)) {
      this_module.raise("InvalidInferenceHardware", request.inference_hardware);
    }
    request.inference_hardware = own;
  }
  return (backend->needs_cuda ? build_on_cuda : build_plain)(*backend, request);
}

py::object create_inferencer_factory(py::object framework, py::object model_checkpoint_file_path,
                                     py::object logging_verbosity, py::object input_dims,
                                     py::object static_batch_size, py::object inference_hardware,
                                     py::object inference_dtype, py::kwargs kwargs) {
  py::object builder = global("InferencerFactory").attr("get_inferencer_for_framework");
  LoadRequest request{framework,         model_checkpoint_file_path, logging_verbosity, input_dims,
                      static_batch_size, inference_hardware,         inference_dtype,   kwargs};
  return global("partial")(builder, **request.factory_keywords(), **request.extra);
}

}  // namespace

ORVANE_MODULE("orvane.inference.inferencer_factory", m) {
  this_module.bind(m);
  PythonModule("functools").import_into(m, {"partial"});
  PythonModule("os").import_into(m, {"linesep"});
  PythonModule("typing").import_into(m, {"List", "Tuple", "Optional"});
  m.attr("np") = py::module_::import("numpy");
  PythonModule("orvane").import_into(m, {"GPU_PRESENT", "InferenceHardware"});
  PythonModule("orvane.common.enums.framework_type").import_into(m, {"FrameworkType"});
  PythonModule("orvane.common.exceptions")
      .import_into(m, {"FrameworkNotSupportedError", "InvalidInferenceHardware"});
  PythonModule("orvane.inference.config").import_into(m, {"SUPPORTED_TENSORRT_CUDA_VERSIONS"});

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

}  // namespace orvane::inference
