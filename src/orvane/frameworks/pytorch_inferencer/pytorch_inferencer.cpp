// orvane.frameworks.pytorch_inferencer: the PyTorch back-end. Its checkpoint
// is a torch.package archive holding the pickled module "model.pkl" of the
// package "ardel_user_model" (or a module class or object, which the engine
// takes directly). Unpickling runs the archive's code: archives must come
// from a trusted source.
#include "binding/module_registry.hpp"
#include "binding/python_module.hpp"
#include "orvane/frameworks/engines/torch_inference_engine/torch_backend.hpp"

namespace orvane::frameworks::pytorch_inferencer {

namespace py = pybind11;
using namespace engines::torch_inference_engine;

inline constexpr const char* kModule = "orvane.frameworks.pytorch_inferencer";
inline binding::PythonModule this_module{kModule};

namespace {

py::object load_package(py::handle, py::object checkpoint_file) {
  const char* package_name = "ardel_user_model";
  const char* resource_name = "model.pkl";
  py::object importer = this_module.global("package").attr("PackageImporter")(checkpoint_file);
  py::object model = importer.attr("load_pickle")(package_name, resource_name);
  if (!py::isinstance(model, this_module.global("torch").attr("nn").attr("Module"))) {
    raise_wrong_kind("Model has to be a torch.nn.Module object, but received: ", model);
  }
  return model;
}

}  // namespace

}  // namespace orvane::frameworks::pytorch_inferencer

ORVANE_MODULE("orvane.frameworks.pytorch_inferencer", m) {
  using orvane::binding::PythonModule;
  using namespace orvane::frameworks::pytorch_inferencer;
  this_module.bind(m);
  PythonModule("typing").import_into(m, {"List", "Tuple", "Union"});
  import_backend_names(m, this_module, {"torch.package"});
  m.attr("PytorchInferencer") =
      build_backend_class(m, {this_module, "PytorchInferencer", "PYTORCH", &load_package,
                              "Read the torch.nn.Module pickled as \"model.pkl\" of the package "
                              "\"ardel_user_model\" in a torch.package archive."});
}
