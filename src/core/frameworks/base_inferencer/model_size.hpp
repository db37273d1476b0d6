// Sizes of checkpoints on disk.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::core::frameworks {

// Total bytes of the regular files below `directory`, at any depth. Symbolic
// links are neither followed nor counted, so a link cannot make a file count
// twice or lead the walk outside the checkpoint. Raises core::Error (Io) when
// the directory cannot be walked.
std::uint64_t directory_content_size(const std::string& directory);

}  // namespace orvane::core::frameworks
