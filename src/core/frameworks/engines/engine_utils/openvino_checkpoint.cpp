/*
 * Derives an OpenVINO weights path from its XML path by work on the string alone, touching no
 * file.
 */
#include "core/frameworks/engines/engine_utils/openvino_checkpoint.hpp"

namespace orvane::core {

namespace {

constexpr std::string_view kXmlSuffix = ".xml";
constexpr std::string_view kBinSuffix = ".bin";

}  // namespace

std::string weights_path_for(std::string_view xml_path) {
  std::string weights(xml_path);
  if (weights.size() >= kXmlSuffix.size() &&
      std::string_view(weights).substr(weights.size() - kXmlSuffix.size()) == kXmlSuffix) {
    weights.resize(weights.size() - kXmlSuffix.size());
  }
  weights.append(kBinSuffix);
  return weights;
}

}  // namespace orvane::core
