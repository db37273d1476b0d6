// orvane.frameworks.pytorch_inferencer: the PyTorch back-end. Its checkpoint
// is a torch.package archive holding the pickled module "model.pkl" of the
// package "ardel_user_model" (or a module class or object, which the engine
// takes directly). Unpickling runs the archive's code: archives must come
// from a trusted source.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "binding/python_module.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/engines/torch_inference_engine/torch_backend.hpp"

namespace orvane::frameworks::pytorch_inferencer {

namespace py = pybind11;
using namespace engines::torch_inference_engine;

inline constexpr const char* kModule = "orvane.frameworks.pytorch_inferencer";
inline binding::PythonModule this_module{kModule};

namespace {

constexpr const char* kReaderMethods[] = {"get_record", "has_record", "get_all_records",
                                          "get_storage_from_record", "serialization_id"};

// The importer outlives the load (the archive's modules name it as their
// loader, and the line cache keeps it for tracebacks) and with it the
// archive's reader and its open descriptor, one more with every load. What
// the importer reads later (the source of a module imported late, or of a
// traceback's line) goes through a reader that opens the archive for that
// one call and closes it again.
void release_archive(const py::object& importer, const py::object& checkpoint_file) {
  py::object reader_class = this_module.global("torch").attr("_C").attr("PyTorchFileReader");
  // A folder has no reader to hold open; a stream or reader is the caller's.
  if (!base_inferencer::is_checkpoint_path(checkpoint_file) ||
      !py::isinstance(importer.attr("zip_reader"), reader_class)) {
    return;
  }
  py::object filename = importer.attr("filename");
  py::dict methods;
  for (const char* name : kReaderMethods) {
    methods[name] = py::cpp_function([reader_class, filename, name](py::args args) {
      return reader_class(filename).attr(name)(*args);
    });
  }
  importer.attr("zip_reader") = binding::import_attr("types", "SimpleNamespace")(**methods);
}

py::object load_package(py::handle, py::object checkpoint_file) {
  const char* package_name = "ardel_user_model";
  const char* resource_name = "model.pkl";
  py::object importer = this_module.global("package").attr("PackageImporter")(checkpoint_file);
  py::object model = importer.attr("load_pickle")(package_name, resource_name);
  release_archive(importer, checkpoint_file);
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
