// Folder operations behind archive extraction: private folders with unique
// names, listings in the platform's order, and lifting the contents of a
// single top-level folder to its parent.
#pragma once

#include <string>
#include <vector>

namespace orvane::core {

// Creates `parent`/`prefix`<random> in one step, readable by the owner only,
// and returns its path. An existing folder is never reused.
std::string make_private_directory(const std::string& parent, const std::string& prefix);

// The names in `directory` (without "." and ".."), in the order the file
// system lists them.
std::vector<std::string> list_directory(const std::string& directory);

// True when `directory` holds exactly one entry and that entry is itself a
// folder (a symbolic link, even to a folder, does not count).
bool holds_single_folder(const std::string& directory);

// Moves every entry of the first entry of `directory` (a folder) up into
// `directory`, removes the emptied folder, and removes `directory` as well
// when nothing is left in it.
void move_folder_contents_to_root(const std::string& directory);

// Removes `path` and everything below it; links are removed, never followed.
// Failures are ignored: this is cleanup after another error.
void remove_tree_quietly(const std::string& path);

}  // namespace orvane::core
