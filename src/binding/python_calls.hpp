// Helpers for binding code that behaves like ordinary Python expressions: a
// built-in by name, f-string text, and calls that mix fixed keywords with a
// caller's **kwargs. (Raising is raising.hpp's, imports python_module.hpp's.)
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "binding/raising.hpp"

namespace orvane::binding {

namespace py = pybind11;

// The built-in `name` (print, isinstance, property, ...).
py::object builtin(const char* name);

// format(value, ""): what an f-string shows for `value`.
py::str text_of(py::handle value);

// `callable(**fixed, **extra)`: a key of `extra` that is already in `fixed`
// raises the interpreter's duplicate-keyword TypeError before anything runs.
py::object call_with_keywords(py::handle callable, const py::dict& fixed, const py::dict& extra);

}  // namespace orvane::binding
