// Builtin functions that take their arguments the interpreter's vector way
// (METH_FASTCALL | METH_KEYWORDS). For thin per-call paths such as a
// prediction, pybind11's argument dispatch costs more than the rest of what
// the call adds; a body written against the raw argument vector skips it.
// What such a body calls into the interpreter with lives in fast_calls.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "binding/fast_calls.hpp"

namespace orvane::binding {

namespace py = pybind11;

// The body of a fast function: the positional arguments are args[0..nargs),
// the keyword values follow them, named by the tuple `kwnames` (null when
// there are none). It raises through C++ exceptions like any binding code.
using FastBody = py::object (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Sets the Python error for the exception being handled by the caller's
// catch-all: Python errors are restored, core errors translated as
// everywhere else, std::bad_alloc becomes a MemoryError, other C++
// exceptions `other` (RuntimeError unless given).
void set_error_from_current_exception(PyObject* other = PyExc_RuntimeError);

template <FastBody Body>
PyObject* fast_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  try {
    return Body(args, PyVectorcall_NARGS(nargsf), kwnames).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
  }
  return nullptr;
}

// A builtin function of `module` named `name` running `entry`. `doc` may
// start with a text signature ("name($self, /, x=None)\n--\n\n") so that
// introspection shows the parameters. The definition lives for the process.
py::object fast_function(const char* name, const char* doc, FastEntry entry, const char* module);

template <FastBody Body>
py::object fast_function(const char* name, const char* doc, const char* module) {
  return fast_function(name, doc, &fast_entry<Body>, module);
}

// A fast call's arguments bound to named parameters the way a Python `def`
// with `**kwargs` binds them: `slots` gets the parameters (null where not
// given; at most four), the other keywords are kept in call order for
// forwarding. Too many positional arguments or a parameter given twice raise
// the interpreter's TypeError, named after `function`.
struct FastArguments {
  PyObject* slots[4] = {};
  std::vector<PyObject*> extra_names;
  std::vector<PyObject*> extra_values;
};

FastArguments bind_fast_arguments(const char* function, PyObject* const* parameters, size_t count,
                                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The interpreter's TypeError for a required parameter left out.
[[noreturn]] void raise_missing_argument(const char* function, const char* parameter);

// The interpreter's TypeError for a keyword that is no parameter of a
// function without **kwargs.
[[noreturn]] void raise_unexpected_keyword(const char* function, PyObject* keyword);

}  // namespace orvane::binding
