// Paths and texts that cross from Python into native code. The core works on
// byte strings that end at the first NUL, so every path is refused with
// Python's own error when it holds one, and texts keep any undecodable bytes
// of file names as the platform's surrogate escapes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::binding {

namespace py = pybind11;

// The file-system bytes of a path-like object (what os.fsencode gives).
// Raises ValueError("embedded null byte") for a path holding a NUL, as the
// interpreter's own file functions do.
std::string native_path(py::handle path);

// str(value) as bytes in the file-system encoding, surrogate escapes turned
// back into the bytes they stand for: safe to build a message that the core
// or core_text() turns back into the same text.
std::string message_text(py::handle value);

// str(path) with undecodable bytes shown as backslash escapes, so that it
// can be printed on a stream that only takes valid text.
py::str printable_text(py::handle path);

}  // namespace orvane::binding
