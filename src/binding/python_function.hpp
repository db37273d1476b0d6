// The function objects of the class mechanism. pybind11 functions are builtins
// bound to an internal record: tools see no signature, help() names the record
// type, and reprs show it. Every member that ClassBuilder makes is therefore
// wrapped in a small function type of our own that reads like a Python
// function: `<function LoadedModel.benchmark>`, `__name__`, `__qualname__`,
// `__module__`, `__doc__` and an `inspect.Signature` as `__signature__` taken
// from the pybind11 record (parameter names, defaults, keyword-only markers).
// It binds like a function (a method on instances) and forwards calls by
// vectorcall, so it costs no more than the pybind11 function alone.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::binding {

namespace py = pybind11;

// Wraps the pybind11 function `function`. `first` names its first parameter
// when pybind11 has no name for it ("self", "cls"; null for none).
py::object python_function(py::object function, const std::string& module,
                           const std::string& qualname, const char* first);

// Wraps any other callable (a fast builtin) with the given signature and
// documentation.
py::object python_function(py::object callable, const std::string& module,
                           const std::string& qualname, py::object signature, py::object doc);

// Renames the **kwargs parameter in the signature of a function made here.
void name_var_keywords(py::handle function, const char* name);

// True for the function objects made by python_function.
bool is_python_function(py::handle object);

}  // namespace orvane::binding
