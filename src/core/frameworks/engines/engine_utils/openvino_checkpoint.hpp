// Path rules of OpenVINO checkpoints that need no Python.
#pragma once

#include <string>
#include <string_view>

namespace orvane::core {

// The weights file of an XML description: the trailing ".xml" becomes ".bin".
// Only the suffix is replaced, never an ".xml" inside a folder name. A path
// that does not end in ".xml" gets ".bin" appended.
std::string weights_path_for(std::string_view xml_path);

}  // namespace orvane::core
