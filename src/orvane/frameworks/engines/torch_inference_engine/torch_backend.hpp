// What the PyTorch and TorchScript back-end modules share: the guarded import
// of torch and the engine, and their class, a thin subclass of
// TorchInferenceEngine that only reads its own checkpoint format.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "binding/python_module.hpp"

namespace orvane::frameworks::engines::torch_inference_engine {

namespace py = pybind11;

// The module-level names of a Torch back-end module (`m`, seen from C++ as
// `module`), bound in `m` in this
// order: InferenceHardware, FrameworkType and PluginDependencyError, then,
// under one guard, torch, each module of `torch_modules` under its last name
// (torch.package as `package`) and TorchInferenceEngine. An import error
// under the guard becomes the module's PluginDependencyError, with the import
// error as its context.
void import_backend_names(py::module_& m, binding::PythonModule& module,
                          std::initializer_list<const char*> torch_modules);

// The loading hook: reads `checkpoint_file` into a torch module.
using LoadHook = py::object (*)(py::handle self, py::object checkpoint_file);

struct TorchBackend {
  binding::PythonModule& module;
  const char* class_name;
  const char* framework_member;  // of FrameworkType
  LoadHook load_torch_model;
  const char* load_doc;
};

py::object build_backend_class(py::module_& m, const TorchBackend& backend);

// Raises the built-in Exception with `message` followed by the type of `value`
// (the hooks' answer to a checkpoint holding the wrong kind of object).
[[noreturn]] void raise_wrong_kind(const char* message, py::handle value);

}  // namespace orvane::frameworks::engines::torch_inference_engine
