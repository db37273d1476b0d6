/*
 * Registers InferenceHardware, a two-member text enumeration whose from_string lower-cases its
 * argument first, so "GPU" and "gpu" both give GPU.
 */
#include "binding/module_registry.hpp"
#include "orvane/common/enums/text_enum.hpp"

namespace orvane::common::enums {

ORVANE_MODULE("orvane.common.enums.inference_hardware", m) {
  m.attr("InferenceHardware") = orvane::common::enums::build_text_enum(
      "orvane.common.enums.inference_hardware", "InferenceHardware",
      "The hardware that can be used for deep-learning inference.",
      {{"CPU", "cpu"}, {"GPU", "gpu"}}, "hardware");
}

}  // namespace orvane::common::enums
