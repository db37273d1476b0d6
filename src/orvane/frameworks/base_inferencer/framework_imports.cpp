#include "orvane/frameworks/base_inferencer/framework_imports.hpp"

namespace orvane::frameworks::base_inferencer {

void load_triton_before_tensorflow() {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (modules.contains("tensorflow") || modules.contains("triton")) return;
  try {
    py::module_::import("triton");
  } catch (py::error_already_set&) {
    // Not installed, or unusable: then nothing will load it later either.
  }
}

}  // namespace orvane::frameworks::base_inferencer
