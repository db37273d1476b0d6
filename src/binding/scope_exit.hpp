// Leaving a scope from C++ the way a `with` statement leaves it: whatever
// opens something around work that can fail (a capture window, a context
// manager, a lock, an open file) closes it exactly once on every way out. A
// C++ exception that is no Python error (a pybind11 cast error,
// std::bad_alloc, a core error) closes it too, as the Python error it stands
// for, and that same error then propagates; an exit that raises is not called
// a second time: its error propagates in place of the work's, with the work's
// error as its context, as in Python.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

#include "binding/fast_calls.hpp"

namespace orvane::binding {

namespace py = pybind11;

// The (None, None, None) an __exit__ receives when the work ended normally
// (one tuple for the life of the process: a capture window leaves on every
// prediction).
const py::tuple& clean_exit_arguments();

// The (type, value, traceback) an __exit__ receives for `error`; None for a
// part it lacks (an error raised from C++ may carry no traceback yet).
py::tuple exit_arguments(const py::error_already_set& error);

// The exception the caller's catch block is handling, as a Python error: a
// Python error as it is; any other C++ exception as a fast builtin raises it
// (set_error_from_current_exception: core errors translated as everywhere
// else, std::bad_alloc a MemoryError, others a RuntimeError). Call only
// inside a catch block.
py::error_already_set current_exception_as_python();

namespace detail {

// Makes `handled` the context of `raised` unless it has one already: an
// error raised while leaving shows the error it was leaving for.
void set_context(const py::error_already_set& raised, const py::error_already_set& handled);

// `leave(exit arguments of error)`; an error of `leave` propagates with
// `error` as its context.
template <typename Leave>
auto leave_after(const py::error_already_set& error, Leave& leave) {
  try {
    return leave(exit_arguments(error));
  } catch (py::error_already_set& failure) {
    set_context(failure, error);
    throw;
  }
}

// Inside a catch block: `leave` for the exception being handled, then that
// exception, as a Python error, goes on.
template <typename Leave>
[[noreturn]] void leave_and_rethrow(Leave& leave) {
  py::error_already_set error = current_exception_as_python();
  leave_after(error, leave);
  throw error;
}

}  // namespace detail

// Runs `work()`, then `leave(arguments)` once on every way out: after a
// return with clean_exit_arguments(); after any exception with the exit
// arguments of that exception as a Python error, which then propagates. An
// error raised by `leave` propagates in place of the work's and is not
// followed by a second `leave`. Returns what `work` returns.
template <typename Work, typename Leave>
decltype(auto) leaving(Work&& work, Leave&& leave) {
  using Result = decltype(work());
  if constexpr (std::is_void_v<Result>) {
    try {
      work();
    } catch (...) {
      detail::leave_and_rethrow(leave);
    }
    leave(clean_exit_arguments());
  } else {
    Result result = [&]() -> Result {
      try {
        return work();
      } catch (...) {
        detail::leave_and_rethrow(leave);
      }
    }();
    leave(clean_exit_arguments());
    return result;
  }
}

// `with manager as entered: work(entered)`, for work that returns nothing:
// __enter__ and __exit__ are looked up on the manager's type as the
// statement does, __exit__ runs once on every way out, and a true answer of
// it swallows the work's error (any C++ exception included).
template <typename Work>
void with_statement(py::handle manager, Work&& work) {
  py::object type = py::type::of(manager);
  py::object enter = type.attr("__enter__");
  py::object exit = type.attr("__exit__");
  py::object entered = enter(manager);
  try {
    work(entered);
  } catch (...) {
    py::error_already_set error = current_exception_as_python();
    auto swallows = [&](const py::tuple& arguments) { return truthy(exit(manager, *arguments)); };
    if (detail::leave_after(error, swallows)) return;
    throw error;
  }
  exit(manager, *clean_exit_arguments());
}

}  // namespace orvane::binding
