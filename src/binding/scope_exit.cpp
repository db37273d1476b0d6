/*
 * Turns C++ exceptions into Python errors and builds the exit arguments and exception context used
 * when a scope is left the way a with statement leaves it.
 */
#include "binding/scope_exit.hpp"

#include "binding/fast_function.hpp"

namespace orvane::binding {

const py::tuple& clean_exit_arguments() {
  // Allocated once and never freed, so no destructor touches a Python object after the interpreter
  // has shut down.
  static const py::tuple* kept = new py::tuple(py::make_tuple(py::none(), py::none(), py::none()));
  return *kept;
}

py::tuple exit_arguments(const py::error_already_set& error) {
  auto or_none = [](py::handle value) { return value ? value : py::handle(Py_None); };
  return py::make_tuple(or_none(error.type()), or_none(error.value()), or_none(error.trace()));
}

py::error_already_set current_exception_as_python() {
  try {
    // Rethrowing the exception in flight lets the handlers sort it; a non-Python exception is
    // first set as the Python error, which the new error_already_set then fetches.
    throw;
  } catch (py::error_already_set& error) {
    return error;
  } catch (...) {
    set_error_from_current_exception();
    return py::error_already_set();
  }
}

namespace detail {

void set_context(const py::error_already_set& raised, const py::error_already_set& handled) {
  // Nothing is linked when either error lacks a value or both are the same object, which would
  // make an error its own context.
  if (!raised.value() || !handled.value() || raised.value().is(handled.value())) return;
  // GetContext returns a new reference; an existing context is kept as it is.
  PyObject* context = PyException_GetContext(raised.value().ptr());
  if (context) {
    Py_DECREF(context);
    return;
  }
  // PyException_SetContext steals the reference it is given.
  PyException_SetContext(raised.value().ptr(), handled.value().inc_ref().ptr());
}

}  // namespace detail

}  // namespace orvane::binding
