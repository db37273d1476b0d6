// One Python module of the package seen from C++: its globals read at call
// time (so reassignments by callers and tests are honoured), `from ... import`
// into it, and raising the exception classes it holds.
//
// Declare one per module, at namespace scope:
//   inline binding::PythonModule this_module{"orvane.x.y"};
// and call this_module.bind(m) first thing in the module's ORVANE_MODULE body.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace orvane::binding {

namespace py = pybind11;

class PythonModule {
 public:
  constexpr explicit PythonModule(const char* name) : name_(name) {}
  PythonModule(const PythonModule&) = delete;
  PythonModule& operator=(const PythonModule&) = delete;

  const char* name() const { return name_; }

  // Remembers the module object being executed, for calls made while it is
  // not in sys.modules. The reference is kept for the process.
  void bind(const py::module_& module);
  // The module object: the one in sys.modules, else the one bound, else
  // imported by name.
  py::module_ get();

  // A module-level name, read now. An unbound name fails as an undefined
  // global does: NameError "name 'X' is not defined".
  py::object global(const char* name);
  // The same with an interned name (fast_calls.hpp's interned()), for
  // per-call paths: the lookup skips making and hashing a string.
  py::object global(PyObject* name);
  // Whether the module binds `name` now (an optional import that may have
  // been left out).
  bool has_global(const char* name);

  // `from <this module> import name`: a missing name raises ImportError
  // "cannot import name ..." with `.name` set to this module, as the
  // statement does.
  py::object import(const char* name);
  // `from <this module> import a, b, ...` executed in `into`.
  void import_into(py::module_& into, std::initializer_list<const char*> names);

  // `raise <exception>(message)` with the exception class that is this
  // module's global `exception`; with `cause`, `raise ... from cause` inside
  // the handler of `cause`.
  [[noreturn]] void raise(const char* exception, py::handle message, py::handle cause = {});
  [[noreturn]] void raise(const char* exception, const std::string& message, py::handle cause = {});
  // `raise <exception>()` (no message), optionally `from cause`.
  [[noreturn]] void raise_without_message(const char* exception, py::handle cause = {});

 private:
  const char* name_;
  PyObject* key_ = nullptr;  // the interned name
  PyObject* module_ = nullptr;
};

}  // namespace orvane::binding
