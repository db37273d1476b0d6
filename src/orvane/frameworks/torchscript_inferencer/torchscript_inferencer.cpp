// orvane.frameworks.torchscript_inferencer: the TorchScript back-end. Its
// checkpoint is a scripted or traced module saved by torch.jit, read straight
// onto the engine's device (or a module class or object, which the engine
// takes directly). Loading runs the file's code: files must come from a
// trusted source.
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "orvane/frameworks/engines/torch_inference_engine/torch_backend.hpp"

namespace py = pybind11;
using namespace orvane::frameworks::torch_engine;

namespace {

constexpr const char* kModule = "orvane.frameworks.torchscript_inferencer";

py::object load_script(const py::dict& globals, py::object self, py::object checkpoint_file) {
  py::object jit = globals["torch"].attr("jit");
  py::object model =
      jit.attr("load")(checkpoint_file, py::arg("map_location") = self.attr("device"));
  if (!py::isinstance(model, jit.attr("RecursiveScriptModule"))) {
    raise_wrong_kind("Model has to be a serialized torch.nn.Module object received ", model);
  }
  return model;
}

}  // namespace

ORVANE_MODULE("orvane.frameworks.torchscript_inferencer", m) {
  m.attr("InferenceHardware") = orvane::binding::import_from("orvane", "InferenceHardware");
  m.attr("FrameworkType") =
      orvane::binding::import_from("orvane.common.enums.framework_type", "FrameworkType");
  m.attr("PluginDependencyError") =
      orvane::binding::import_from("orvane.common.exceptions", "PluginDependencyError");
  import_torch_and_engine(m, {});
  m.attr("TorchScriptInferencer") =
      build_backend_class(m, {kModule, "TorchScriptInferencer", "TORCHSCRIPT", &load_script,
                              "Read a TorchScript file onto the engine's device."});
}
