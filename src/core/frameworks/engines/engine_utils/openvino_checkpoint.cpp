#include "core/frameworks/engines/engine_utils/openvino_checkpoint.hpp"

#include <cctype>

namespace orvane::core {

namespace {

constexpr std::string_view kXmlSuffix = ".xml";
constexpr std::string_view kBinSuffix = ".bin";

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

bool is_confined_member_name(std::string_view member_name) {
  if (member_name.empty() || is_separator(member_name.front())) return false;
  // "C:..." names a drive on Windows, where the archive may have been made.
  if (member_name.size() >= 2 && member_name[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(member_name[0]))) {
    return false;
  }
  std::size_t start = 0;
  while (start <= member_name.size()) {
    std::size_t end = start;
    while (end < member_name.size() && !is_separator(member_name[end])) ++end;
    if (member_name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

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
