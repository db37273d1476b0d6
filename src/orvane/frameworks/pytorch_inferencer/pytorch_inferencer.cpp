// orvane.frameworks.pytorch_inferencer: the PyTorch back-end. Its checkpoint
// is a torch.package archive holding the pickled module "model.pkl" of the
// package "ardel_user_model" (or a module class or object, which the engine
// takes directly). Unpickling runs the archive's code: archives must come
// from a trusted source.
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "orvane/frameworks/engines/torch_inference_engine/torch_backend.hpp"

namespace py = pybind11;
using namespace orvane::frameworks::torch_engine;

namespace {

constexpr const char* kModule = "orvane.frameworks.pytorch_inferencer";

py::object load_package(const py::dict& globals, py::object, py::object checkpoint_file) {
  const char* package_name = "ardel_user_model";
  const char* resource_name = "model.pkl";
  py::object importer = globals["package"].attr("PackageImporter")(checkpoint_file);
  py::object model = importer.attr("load_pickle")(package_name, resource_name);
  if (!py::isinstance(model, globals["torch"].attr("nn").attr("Module"))) {
    raise_wrong_kind("Model has to be a torch.nn.Module object, but received: ", model);
  }
  return model;
}

}  // namespace

ORVANE_MODULE("orvane.frameworks.pytorch_inferencer", m) {
  for (const char* name : {"List", "Tuple", "Union"}) {
    m.attr(name) = orvane::binding::import_from("typing", name);
  }
  m.attr("InferenceHardware") = orvane::binding::import_from("orvane", "InferenceHardware");
  m.attr("FrameworkType") =
      orvane::binding::import_from("orvane.common.enums.framework_type", "FrameworkType");
  m.attr("PluginDependencyError") =
      orvane::binding::import_from("orvane.common.exceptions", "PluginDependencyError");
  import_torch_and_engine(m, {"torch.package"});
  m.attr("PytorchInferencer") =
      build_backend_class(m, {kModule, "PytorchInferencer", "PYTORCH", &load_package,
                              "Read the torch.nn.Module pickled as \"model.pkl\" of the package "
                              "\"ardel_user_model\" in a torch.package archive."});
}
