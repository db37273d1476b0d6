/*
 * Keeps one static table of the supported frameworks, each row giving its enum member and value,
 * detection order and magic strings, factory order, back-end module and class, device limit and
 * two flags. ordered_by turns an order field into a sorted list of row pointers;
 * detection_candidates and factory_rows build theirs once, on first call, and return the same
 * vector afterwards. The lookup helpers match a FrameworkType value against factory rows by member
 * name.
 */
#include "orvane/common/frameworks_table.hpp"

#include <algorithm>

#include "binding/python_calls.hpp"

namespace orvane::common {

namespace {

// Sorted by the given order; a row whose order is 0 is left out.
std::vector<const Framework*> ordered_by(int Framework::*order) {
  std::vector<const Framework*> rows;
  for (const Framework& framework : frameworks()) {
    if (framework.*order > 0) rows.push_back(&framework);
  }
  // The table's orders are all distinct, so the unstable std::sort still gives one fixed sequence.
  std::sort(rows.begin(), rows.end(),
            [order](const Framework* a, const Framework* b) { return a->*order < b->*order; });
  return rows;
}

}  // namespace

const std::vector<Framework>& frameworks() {
  // The orders are those callers have always seen (the mapping's order, the
  // factory's comparisons). PyTorch and TensorFlow 2 checkpoints carry no
  // magic string, so detection never names them.
  // clang-format off
  static const std::vector<Framework> table = {
      // member, value,
      //   detection order, magic strings,
      //   factory order, back-end module, back-end class, device, takes dtype, needs CUDA
      {"ONNX", "onnx",
         2, {"onnx.", "value*", "axis", "kernel_shape@", "strides@", "pads@", "dilations@"},
         1, "orvane.frameworks.onnx_inferencer", "OnnxInferencer", Device::Any, true, false},
      {"PYTORCH", "pytorch",
         0, {},
         2, "orvane.frameworks.pytorch_inferencer", "PytorchInferencer", Device::Any, false, false},
      {"TORCHSCRIPT", "torchscript",
         7, {"__torch__", "ZZZZZZZZZZZZZZ"},
         6, "orvane.frameworks.torchscript_inferencer", "TorchScriptInferencer", Device::Any, false,
         false},
      {"TENSORRT", "trt",
         1, {"ptrt+"},
         9, "orvane.frameworks.trt_inferencer", "TRTInferencer", Device::GpuOnly, true, true},
      {"OPENVINO", "openvino",
         3, {"<mapping>", "<framework "},
         3, "orvane.frameworks.openvino_inferencer", "OpenVinoInferencer", Device::CpuOnly, false,
         false},
      {"KERAS", "keras",
         4, {"keras_version", "input_layers"},
         5, "orvane.frameworks.keras_inferencer", "KerasInferencer", Device::Any, false, false},
      {"TENSORFLOW2", "tf2",
         0, {},
         4, "orvane.frameworks.tensorflow_inferencer", "TF2Inferencer", Device::Any, false, false},
      {"TFLITE", "tflite",
         6, {"TFL2", "TFL3", "Converted", "serving_default"},
         7, "orvane.frameworks.tflite_inferencer", "TFLiteInferencer", Device::Any, false, false},
      {"COREML", "coreml",
         5, {"apple.coreml", ".source"},
         8, "orvane.frameworks.coreml_inferencer", "CoreMLInferencer", Device::Any, false, false},
  };
  // clang-format on
  return table;
}

const std::vector<const Framework*>& detection_candidates() {
  // From the table: TENSORRT, ONNX, OPENVINO, KERAS, COREML, TFLITE, then TORCHSCRIPT; so a file
  // holding both "ptrt+" and "onnx." is reported as TENSORRT.
  static const std::vector<const Framework*> rows = ordered_by(&Framework::detection_order);
  return rows;
}

const std::vector<const Framework*>& factory_rows() {
  static const std::vector<const Framework*> rows = ordered_by(&Framework::factory_order);
  return rows;
}

// Returns the first factory row whose member, read as an attribute of framework_type, equals
// framework; nullptr for anything else.
const Framework* find_framework(py::handle framework, py::handle framework_type) {
  for (const Framework* row : factory_rows()) {
    if (framework.equal(framework_type.attr(row->member))) return row;
  }
  return nullptr;
}

// Only TENSORRT (GpuOnly) and OPENVINO (CpuOnly) can end the search early; any other or unknown
// framework gives Device::Any.
Device bound_device(py::handle framework, py::handle framework_type) {
  for (const Framework* row : factory_rows()) {
    if (row->device != Device::Any && framework.equal(framework_type.attr(row->member))) {
      return row->device;
    }
  }
  return Device::Any;
}

const char* default_hardware(Device device, bool gpu_present) {
  // Worked: TENSORRT with a GPU gives GPU, OPENVINO with a GPU gives CPU, and with no GPU every
  // device gives CPU, GpuOnly included.
  return gpu_present && device != Device::CpuOnly ? "GPU" : "CPU";
}

py::str unsupported_framework_message(py::handle framework, py::handle framework_type) {
  py::list values;
  // Iterating the enum class yields members in definition order, so the list reads onnx, pytorch,
  // torchscript, trt and so on, as in the table.
  for (py::handle member : framework_type) values.append(member.attr("value"));
  return py::str("The specified framework: '") + binding::text_of(framework) +
         py::str("' is not supported. The supported frameworks are: ") + binding::text_of(values);
}

}  // namespace orvane::common
