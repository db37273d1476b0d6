/*
 * Sums the sizes of the regular files under a checkpoint directory in one recursive walk. Each
 * entry is judged by its own status, so links add nothing. The first error stops the walk and is
 * raised as an Io error.
 */
#include "core/frameworks/base_inferencer/model_size.hpp"

#include <filesystem>
#include <system_error>

#include "core/common/error.hpp"

namespace orvane::core::frameworks {

namespace fs = std::filesystem;

std::uint64_t directory_content_size(const std::string& directory) {
  std::error_code error;
  std::uint64_t total = 0;
  fs::recursive_directory_iterator walk(directory, error);
  const fs::recursive_directory_iterator end;
  for (; !error && walk != end; walk.increment(error)) {
    const fs::file_status status = walk->symlink_status(error);
    if (error) break;
    // Links, folders and special files are passed over without reading their size.
    if (!fs::is_regular_file(status)) continue;
    const std::uintmax_t size = walk->file_size(error);
    if (error) break;
    total += size;
  }
  if (error) {
    throw Error(ErrorKind::Io,
                "Cannot measure the checkpoint directory " + directory + ": " + error.message());
  }
  return total;
}

}  // namespace orvane::core::frameworks
