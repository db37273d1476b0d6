/*
 * Builds what each Torch back-end module needs at import: its module-level names, and its engine
 * class, a subclass of TorchInferenceEngine. The class constructor forwards every argument by
 * keyword to the base, and its load_torch_model calls the back-end's own hook.
 * import_backend_names must run before build_backend_class, which reads TorchInferenceEngine from
 * `m`. raise_wrong_kind gives the hooks one form of error for a checkpoint holding the wrong type.
 */
#include "orvane/frameworks/engines/torch_inference_engine/torch_backend.hpp"

#include <string>

#include "binding/class_builder.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/engines/torch_inference_engine/members.hpp"

namespace orvane::frameworks::engines::torch_inference_engine {

void import_backend_names(py::module_& m, binding::PythonModule& module,
                          std::initializer_list<const char*> torch_modules) {
  // These three imports sit outside the guard, so a failure here propagates as it is, not as
  // PluginDependencyError.
  binding::PythonModule("orvane").import_into(m, {"InferenceHardware"});
  binding::PythonModule("orvane.common.enums.framework_type").import_into(m, {"FrameworkType"});
  binding::PythonModule("orvane.common.exceptions").import_into(m, {"PluginDependencyError"});
  base_inferencer::guard_framework_import(module, [&] {
    m.attr("torch") = py::module_::import("torch");
    // Each dotted name is bound under its last part: for "torch.package", rfind finds the dot at
    // index 5 and substr(6) gives "package". A name without a dot makes rfind return npos, npos +
    // 1 wraps to 0, and the whole name is used.
    for (const std::string name : torch_modules) {
      m.attr(name.substr(name.rfind('.') + 1).c_str()) = py::module_::import(name.c_str());
    }
    // Read inside the guard: importing the engine module imports torch without a guard of its own,
    // so its import error is converted here too.
    m.attr("TorchInferenceEngine") = this_module.import("TorchInferenceEngine");
  });
}

py::object build_backend_class(py::module_& m, const TorchBackend& backend) {
  // A pointer to the back-end's PythonModule is captured instead of the struct, so the module must
  // outlive the class.
  binding::PythonModule* module = &backend.module;
  auto none = py::none();
  binding::ClassBuilder builder(module->name(), backend.class_name);
  builder.base(m.attr("TorchInferenceEngine"));
  builder.method(
      "__init__",
      [module](py::object self, py::object checkpoint_file, py::object inference_hardware,
               py::object input_dims, py::object static_batch_size, py::object logging_verbosity) {
        using namespace py::literals;
        // The base is looked up in the module's globals on each call, so a rebound
        // TorchInferenceEngine there is the one that initialises.
        module->global("TorchInferenceEngine")
            .attr("__init__")(self, "checkpoint_file"_a = checkpoint_file,
                              "inference_hardware"_a = inference_hardware,
                              "input_dims"_a = input_dims,
                              "static_batch_size"_a = static_batch_size,
                              "logging_verbosity"_a = logging_verbosity);
      },
      py::arg("checkpoint_file"), py::arg("inference_hardware") = none,
      py::arg("input_dims") = none, py::arg("static_batch_size") = none,
      py::arg("logging_verbosity") = none,
      py::doc("Load the model from a checkpoint file, a torch.nn.Module class or a module "
              "object."));
  // The hook is copied as a plain function pointer, so the lambda does not depend on the
  // TorchBackend struct after this call.
  LoadHook load = backend.load_torch_model;
  builder.method(
      "load_torch_model",
      [load](py::object self, py::object checkpoint_file) { return load(self, checkpoint_file); },
      py::arg("checkpoint_file"), py::doc(backend.load_doc));
  base_inferencer::add_framework_type(builder, *module, backend.framework_member);
  return builder.build();
}

// The text appended is str() of the value's type, such as "<class 'dict'>", placed right after the
// message with no separator.
void raise_wrong_kind(const char* message, py::handle value) {
  py::object type_text = py::str(py::type::handle_of(value));
  binding::raise_builtin(PyExc_Exception, message + type_text.cast<std::string>());
}

}  // namespace orvane::frameworks::engines::torch_inference_engine
