/*
 * Turns C++ bodies into builtins called the vector way and supplies their error and argument
 * handling. fast_entry runs a body and, on any exception, set_error_from_current_exception sets
 * the matching Python error; fast_function wraps an entry in a definition that is never freed.
 * bind_fast_arguments fills up to four named parameter slots and keeps other keywords for
 * forwarding, while the raise_ helpers give the TypeErrors a body reports itself.
 */
#include "binding/fast_function.hpp"

#include <exception>
#include <new>

#include "binding/error_translation.hpp"
#include "binding/raising.hpp"
#include "core/common/error.hpp"

namespace orvane::binding {

// Must run inside a catch block: `throw;` rethrows the exception being handled, and the
// Python-side handlers come before std::exception because those types derive from it.
void set_error_from_current_exception(PyObject* other) {
  try {
    throw;
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (const py::builtin_exception& error) {
    error.set_error();
  } catch (const core::Error& error) {
    // If the translation itself fails, for instance on import, that failure is the error raised
    // instead.
    try {
      py::object exception = python_exception(error);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    } catch (py::error_already_set& failure) {
      failure.restore();
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(other, error.what());
  } catch (...) {
    PyErr_SetString(other, "unknown error");
  }
}

py::object fast_function(const char* name, const char* doc, FastEntry entry, const char* module) {
  // The function object keeps a pointer to its definition, so the definition
  // is never freed.
  auto* definition =
      new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry)),
                      METH_FASTCALL | METH_KEYWORDS, doc};
  py::str module_name(module);
  // No self is bound; the module name fills __module__ and the new reference is stolen.
  return steal(PyCFunction_NewEx(definition, nullptr, module_name.ptr()));
}

FastArguments bind_fast_arguments(const char* function, PyObject* const* parameters, size_t count,
                                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  FastArguments bound;
  const auto given = static_cast<size_t>(nargs);
  // With count 2 and three positional arguments: "f() takes from 1 to 2 positional arguments but 3
  // were given".
  if (given > count) {
    raise_builtin(PyExc_TypeError, std::string(function) + "() takes " +
                                       (count == 1 ? "1 positional argument"
                                                   : "from 1 to " + std::to_string(count) +
                                                         " positional arguments") +
                                       " but " + std::to_string(given) + " were given");
  }
  for (size_t i = 0; i < given; ++i) bound.slots[i] = args[i];
  const Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // Keyword values follow the positional ones in args, so keyword k sits at args[nargs + k].
    PyObject* value = args[nargs + k];
    size_t i = 0;
    while (i < count && !same_name(key, parameters[i])) ++i;
    // An unknown keyword is kept, in call order, for forwarding as **kwargs.
    if (i == count) {
      bound.extra_names.push_back(key);
      bound.extra_values.push_back(value);
    } else if (bound.slots[i]) {
      raise_builtin(PyExc_TypeError, std::string(function) +
                                         "() got multiple values for argument '" +
                                         PyUnicode_AsUTF8(key) + "'");
    } else {
      bound.slots[i] = value;
    }
  }
  return bound;
}

[[noreturn]] void raise_missing_argument(const char* function, const char* parameter) {
  raise_builtin(
      PyExc_TypeError,
      std::string(function) + "() missing 1 required positional argument: '" + parameter + "'");
}

[[noreturn]] void raise_unexpected_keyword(const char* function, PyObject* keyword) {
  raise_builtin(PyExc_TypeError, std::string(function) + "() got an unexpected keyword argument '" +
                                     PyUnicode_AsUTF8(keyword) + "'");
}

}  // namespace orvane::binding
