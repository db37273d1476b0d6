// Whole-file writes that never leave a half-written file: the bytes go to a
// temporary file beside the target, created exclusively, flushed to disk and
// then renamed over the target in one step.
#pragma once

#include <string>
#include <string_view>

namespace orvane::core {

// Replaces (or creates) `path` with exactly `bytes`. An existing file keeps its
// permission bits; a new one gets 0666 less the umask, as a plain create would.
// When `path` is a symbolic link, the file it names is replaced. On failure
// the target is untouched and no temporary file remains (SystemError).
void write_file_atomically(const std::string& path, std::string_view bytes);

// Writes `bytes` to a new file `directory`/<random UUID version 4>, never
// replacing an existing entry, and returns its path.
std::string write_new_uuid_file(const std::string& directory, std::string_view bytes);

// A random UUID of version 4 in its canonical 36-character text form.
std::string random_uuid4();

}  // namespace orvane::core
