/*
 * Wraps POSIX folder calls for archive extraction. make_private_directory gets a unique folder
 * from mkdtemp, and list_directory reads names through opendir and readdir. holds_single_folder
 * and move_folder_contents_to_root both build on that listing, to detect a lone top-level folder
 * and then flatten it. Failures go through throw_errno with the path involved, except in
 * remove_tree_quietly, which discards its error.
 */
#include "core/common/data_interface/directory_tree.hpp"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/common/system_error.hpp"

namespace orvane::core {

namespace {

// Lets unique_ptr close the DIR stream on every exit, including a throw from inside the read loop.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Avoids a doubled separator: ("a/", "b") and ("a", "b") both give "a/b". An empty directory gives
// "/b".
std::string join(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

}  // namespace

std::string make_private_directory(const std::string& parent, const std::string& prefix) {
  // mkdtemp overwrites the trailing six X characters in place, so the template must end with them.
  // The filled-in string is the path returned, for example "/tmp" and "x" give "/tmp/x" plus six
  // characters.
  std::string path_template = join(parent, prefix + "XXXXXX");
  // mkdtemp creates the folder with mode 0700 and fails rather than reuse one.
  if (::mkdtemp(path_template.data()) == nullptr) throw_errno(parent);
  return path_template;
}

std::vector<std::string> list_directory(const std::string& directory) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) throw_errno(directory);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first; a non-zero
    // errno afterwards is the only sign of a failed read.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw_errno(directory);
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

bool holds_single_folder(const std::string& directory) {
  const std::vector<std::string> names = list_directory(directory);
  if (names.size() != 1) return false;
  struct stat info {};
  // lstat rather than stat, so a link is judged as a link and not by what it points to.
  if (::lstat(join(directory, names.front()).c_str(), &info) != 0) {
    throw_errno(join(directory, names.front()));
  }
  return S_ISDIR(info.st_mode);
}

void move_folder_contents_to_root(const std::string& directory) {
  const std::vector<std::string> top = list_directory(directory);
  // join with an empty name reports the folder with a trailing slash; with no entry there is
  // nothing to lift.
  if (top.empty()) throw SystemError(ENOENT, join(directory, ""));
  // Only the first listed entry is used, and it is treated as a folder; this relies on the
  // condition that holds_single_folder checks.
  const std::string inner = join(directory, top.front());
  for (const std::string& name : list_directory(inner)) {
    const std::string from = join(inner, name), to = join(directory, name);
    // A failure here leaves the entries already renamed in `directory` and the rest still in the
    // inner folder.
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(from);
  }
  if (::rmdir(inner.c_str()) != 0) throw_errno(inner);
  // Only succeeds when the inner folder was empty; a failure here is expected.
  ::rmdir(directory.c_str());
}

// The error_code overload of remove_all reports failure through `ignored` instead of throwing.
void remove_tree_quietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace orvane::core
