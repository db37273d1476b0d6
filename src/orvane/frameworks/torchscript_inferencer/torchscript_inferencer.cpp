// orvane.frameworks.torchscript_inferencer: the TorchScript back-end. Its
// checkpoint is a scripted or traced module saved by torch.jit, read straight
// onto the engine's device (or a module class or object, which the engine
// takes directly). Loading runs the file's code: files must come from a
// trusted source.
#include "binding/module_registry.hpp"
#include "binding/python_module.hpp"
#include "orvane/frameworks/engines/torch_inference_engine/torch_backend.hpp"

namespace orvane::frameworks::torchscript_inferencer {

namespace py = pybind11;
using namespace engines::torch_inference_engine;

inline constexpr const char* kModule = "orvane.frameworks.torchscript_inferencer";
inline binding::PythonModule this_module{kModule};

namespace {

py::object load_script(py::handle self, py::object checkpoint_file) {
  py::object jit = this_module.global("torch").attr("jit");
  py::object model =
      jit.attr("load")(checkpoint_file, py::arg("map_location") = self.attr("device"));
  if (!py::isinstance(model, jit.attr("RecursiveScriptModule"))) {
    raise_wrong_kind("Model has to be a serialized torch.nn.Module object received ", model);
  }
  return model;
}

}  // namespace

}  // namespace orvane::frameworks::torchscript_inferencer

ORVANE_MODULE("orvane.frameworks.torchscript_inferencer", m) {
  using namespace orvane::frameworks::torchscript_inferencer;
  this_module.bind(m);
  import_backend_names(m, this_module, {});
  m.attr("TorchScriptInferencer") =
      build_backend_class(m, {this_module, "TorchScriptInferencer", "TORCHSCRIPT", &load_script,
                              "Read a TorchScript file onto the engine's device."});
}
