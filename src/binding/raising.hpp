// Raising Python exceptions from binding code with the chaining the
// equivalent `raise` statement would give. Every helper leaves the error set
// and throws py::error_already_set, so C++ handlers up the stack see it like
// any other Python error.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::binding {

namespace py = pybind11;

// `raise type` for a built-in exception `type` (PyExc_NotImplementedError,
// ...): an instance without arguments, as the statement makes one.
[[noreturn]] void raise_builtin(PyObject* type);
// `raise type(message)` for a built-in exception `type`.
[[noreturn]] void raise_builtin(PyObject* type, const std::string& message);

// `raise error` for an exception instance: the exception that Python code is
// handling, if any, becomes its context, as the statement would make it.
[[noreturn]] void raise_error(py::handle error);

// Raises the exception instance `error` as `raise error from cause` would
// inside an `except` block that handles `context`; either handle may be null.
// The error indicator is restored directly, so the interpreter's own chaining
// cannot replace the context given here.
[[noreturn]] void raise_instance(py::object error, py::handle cause, py::handle context);

// `raise type(message) from cause`, inside the handler of `cause`.
[[noreturn]] void raise_from(py::handle type, py::handle message, py::handle cause);
// The same with a message of the native core (UTF-8, undecodable bytes kept
// as surrogate escapes the way the platform decodes file names).
[[noreturn]] void raise_from(py::handle type, const std::string& message, py::handle cause);

// `raise type(message)` inside the handler of `context`: shown as having
// occurred during the other error, without being its declared cause.
[[noreturn]] void raise_during(py::handle type, const std::string& message, py::handle context);

}  // namespace orvane::binding
