#include "binding/module_registry.hpp"
#include "orvane/common/enums/text_enum.hpp"

ORVANE_MODULE("orvane.common.enums.framework_type", m) {
  m.attr("FrameworkType") = orvane::common::enums::build_text_enum(
      "orvane.common.enums.framework_type", "FrameworkType",
      "A general deep-learning framework, without a version (a framework's version is reported "
      "separately).",
      {{"ONNX", "onnx"},
       {"PYTORCH", "pytorch"},
       {"TORCHSCRIPT", "torchscript"},
       {"TENSORRT", "trt"},
       {"OPENVINO", "openvino"},
       {"KERAS", "keras"},
       {"TENSORFLOW2", "tf2"},
       {"TFLITE", "tflite"},
       {"COREML", "coreml"}},
      "framework");
}
