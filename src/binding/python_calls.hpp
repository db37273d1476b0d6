// Helpers for binding code that behaves like ordinary Python expressions: a
// built-in by name, a module's attribute, a typing construct, f-string text,
// and calls that mix fixed keywords with a caller's **kwargs. (Raising is raising.hpp's, imports
// python_module.hpp's.)
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "binding/raising.hpp"

namespace orvane::binding {

namespace py = pybind11;

// The built-in `name` (print, isinstance, property, ...).
py::object builtin(const char* name);

// `module.name`, the module imported now (a plain attribute read, for code
// that runs at call time; a module body imports with PythonModule).
py::object import_attr(const char* module, const char* name);

// The typing construct `typing.<name>[args...]` (Union, Optional, Tuple, ...).
py::object typing_of(const char* name, py::tuple args);

// format(value, ""): what an f-string shows for `value`.
py::str text_of(py::handle value);

// `callable(**fixed, **extra)`: a key of `extra` that is already in `fixed`
// raises the interpreter's duplicate-keyword TypeError before anything runs.
py::object call_with_keywords(py::handle callable, const py::dict& fixed, const py::dict& extra);

}  // namespace orvane::binding
