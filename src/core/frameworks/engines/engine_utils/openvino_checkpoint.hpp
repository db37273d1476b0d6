// Path rules of OpenVINO checkpoints that need no Python: which archive member
// names may be extracted, and where the weights of an XML description live.
#pragma once

#include <string>
#include <string_view>

namespace orvane::core {

// True when extracting `member_name` stays inside the extraction folder: the
// name is not empty, is relative (no leading slash or backslash, no drive
// letter), and none of its parts, split at either slash, is "..".
bool is_confined_member_name(std::string_view member_name);

// The weights file of an XML description: the trailing ".xml" becomes ".bin".
// Only the suffix is replaced, never an ".xml" inside a folder name. A path
// that does not end in ".xml" gets ".bin" appended.
std::string weights_path_for(std::string_view xml_path);

}  // namespace orvane::core
