#include "core/frameworks/base_inferencer/checkpoint_entries.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/common/error.hpp"

namespace orvane::core::frameworks {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLoadError = "FailedToLoadCheckpointError";

[[noreturn]] void refuse(const std::string& message) {
  throw Error::package(kLoadError, message);
}

bool is_within(const fs::path& root, const fs::path& path) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// The canonical form of `path`; empty when it cannot be resolved.
fs::path canonical_or_empty(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  return error ? fs::path() : resolved;
}

// Every entry below `folder` must be a regular file or a folder; links to
// folders are not walked into (their targets lie inside the folder, or are
// refused, when links must stay inside). What cannot be listed cannot be
// read by the framework either: the walk skips it.
void require_plain_entries(const std::string& folder, bool links_stay_inside) {
  const fs::path root = canonical_or_empty(folder);
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                        error);
  const fs::recursive_directory_iterator end;
  for (; !error && walk != end; walk.increment(error)) {
    const fs::path& entry = walk->path();
    const fs::file_status own = walk->symlink_status(error);
    if (error) return;
    if (fs::is_symlink(own)) {
      std::error_code dangling;
      const fs::file_status target = fs::status(entry, dangling);
      // A link that leads nowhere is read by nobody.
      if (dangling || !fs::exists(target)) continue;
      if (links_stay_inside && (root.empty() || !is_within(root, canonical_or_empty(entry)))) {
        refuse("The checkpoint folder " + folder + " holds " + entry.string() +
               ", a symbolic link that leads outside it.");
      }
      if (fs::is_regular_file(target) || fs::is_directory(target)) continue;
    } else if (fs::is_regular_file(own) || fs::is_directory(own)) {
      continue;
    }
    refuse("The checkpoint folder " + folder + " holds " + entry.string() +
           ", which is neither a regular file nor a folder.");
  }
}

}  // namespace

void require_readable_checkpoint(const std::string& path, const CheckpointShape& shape) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status) || fs::is_regular_file(status)) return;
  if (!fs::is_directory(status)) {
    refuse("The checkpoint " + path + " is not a regular file" +
           (shape.folders ? " or a folder." : "."));
  }
  if (!shape.folders) refuse("The checkpoint " + path + " is a folder, not a regular file.");
  require_plain_entries(path, shape.links_stay_inside);
}

void require_parts_inside(const std::string& root, const std::string& base,
                          const std::vector<std::string>& parts) {
  const fs::path resolved_root = canonical_or_empty(root);
  for (const std::string& part : parts) {
    const fs::path resolved = canonical_or_empty(fs::path(base) / part);
    if (resolved_root.empty() || resolved.empty() || !is_within(resolved_root, resolved)) {
      refuse("The checkpoint " + root + " names " + part + ", which lies outside it.");
    }
  }
}

}  // namespace orvane::core::frameworks
