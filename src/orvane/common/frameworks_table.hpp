// What the package knows of each framework outside its back-end folder: the
// FrameworkType member and its value, the magic strings that detect its
// checkpoints, the back-end that serves it and the device that back-end is
// bound to. The enumeration, framework detection, the inferencer factory, the
// loading entry and the inferencer base all read it, so a new framework is one
// row here plus its back-end folder.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace orvane::common {

namespace py = pybind11;

// The device a back-end is bound to.
enum class Device { Any, CpuOnly, GpuOnly };

struct Framework {
  const char* member;  // FrameworkType member name
  const char* value;   // the member's value text

  // Detection: the framework's place among the candidates (0: never
  // detected) and the strings its checkpoints carry, in the order the match
  // examines them.
  int detection_order;
  std::vector<const char*> magic_strings;

  // The back-end: the framework's place in the factory's comparisons, the
  // module and class that serve it, and the device it is bound to.
  int factory_order;
  const char* module;
  const char* backend_class;
  Device device;
  bool takes_dtype;  // its constructor accepts inference_dtype
  // Built only where a GPU is visible and the CUDA driver loads: the factory
  // checks both and reports any failure to load that stack as unsupported.
  bool needs_cuda;
};

// Every framework, in FrameworkType's definition order.
const std::vector<Framework>& frameworks();

// The frameworks detection can recognise, in the order it tries them.
const std::vector<const Framework*>& detection_candidates();

// Every framework, in the order the factory compares a requested one.
const std::vector<const Framework*>& factory_rows();

// The first row (in the factory's order) whose FrameworkType member
// `framework` compares equal to, `framework` on the left; null when none
// does. Errors of the comparison propagate.
const Framework* find_framework(py::handle framework, py::handle framework_type);

// The device the back-end of `framework` is bound to: Any for a framework
// whose back-end runs anywhere and for a value that names no framework. Only
// the bound frameworks are compared, in the factory's order.
Device bound_device(py::handle framework, py::handle framework_type);

// The InferenceHardware member ("CPU" or "GPU") a model runs on when the
// caller names none: a CPU-only back-end's on the CPU, any other on the GPU
// when one is present. Without a GPU that is the CPU for every framework, a
// GPU-only one too, so that its back-end reports the missing GPU when built.
const char* default_hardware(Device device, bool gpu_present);

// The message of FrameworkNotSupportedError for `framework`: it lists the
// value of every member of `framework_type`, in its order.
py::str unsupported_framework_message(py::handle framework, py::handle framework_type);

}  // namespace orvane::common
