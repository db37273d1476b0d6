/*
 * Converts Python paths and texts into native byte strings: native_path goes through the
 * interpreter's own path converter, while message_text and printable_text take str() of the value
 * and encode it the way file names are encoded.
 */
#include "binding/paths.hpp"

#include <cstring>

#include "binding/raising.hpp"

namespace orvane::binding {

namespace {

// Encodes with the file-system encoding and its error handler, so surrogate escapes become the raw
// bytes again; a failure leaves the Python error set and throws.
py::bytes file_system_bytes(PyObject* text) {
  PyObject* encoded = PyUnicode_EncodeFSDefault(text);
  if (!encoded) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(encoded);
}

}  // namespace

std::string native_path(py::handle path) {
  PyObject* converted = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &converted)) throw py::error_already_set();
  // The converter itself refuses a NUL; the check below keeps that promise
  // whatever the interpreter's version.
  py::bytes bytes = py::reinterpret_steal<py::bytes>(converted);
  std::string native = bytes;
  if (std::memchr(native.data(), '\0', native.size()) != nullptr) {
    raise_builtin(PyExc_ValueError, "embedded null byte");
  }
  return native;
}

std::string message_text(py::handle value) {
  py::str text(value);
  return file_system_bytes(text.ptr());
}

py::str printable_text(py::handle path) {
  py::str text(path);
  py::bytes bytes = file_system_bytes(text.ptr());
  // Decoding those bytes again with backslashreplace turns each byte the encoding cannot read into
  // a visible escape instead of a surrogate.
  py::object encoding = py::module_::import("sys").attr("getfilesystemencoding")();
  return bytes.attr("decode")(encoding, "backslashreplace");
}

}  // namespace orvane::binding
