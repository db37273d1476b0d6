// What a checkpoint path names on disk. Frameworks open what they are given
// and read it to the end: a FIFO without a writer blocks them for good and a
// device file feeds them without end, so a back-end refuses anything but the
// regular files and folders its framework reads before handing a path over.
#pragma once

#include <string>
#include <vector>

namespace orvane::core::frameworks {

// What a back-end's framework reads at a checkpoint path.
struct CheckpointShape {
  // A folder of regular files and folders is taken as well as a regular file.
  bool folders = false;
  // Symbolic links inside such a folder must lead to a place inside it (the
  // folder is one self-contained model, such as a Core ML package).
  bool links_stay_inside = false;
};

// Raises core::Error for FailedToLoadCheckpointError naming `path` when it
// names something other than what `shape` takes (after following symbolic
// links), or a folder holding, at any depth, an entry that is neither a
// regular file nor a folder (or a link leaving it, under
// `links_stay_inside`). A path that does not exist, or cannot be examined, is
// left to the framework, which reports it in its own words.
void require_readable_checkpoint(const std::string& path, const CheckpointShape& shape);

// Raises core::Error for FailedToLoadCheckpointError when one of `parts`
// (paths that a model folder's own index names), read from the folder
// `base`, leads outside the checkpoint folder `root` once "..", an absolute
// path and symbolic links are resolved.
void require_parts_inside(const std::string& root, const std::string& base,
                          const std::vector<std::string>& parts);

}  // namespace orvane::core::frameworks
