/*
 * Implements the helpers that back-end modules share. These forward construction to the
 * BaseInferencer class kept by base_inferencer.cpp, turn load failures into the package's error
 * classes, refuse unusable checkpoint paths before a framework opens them, and bind a fast
 * predict's arguments. Exception classes, FrameworkType and framework error names are read from
 * the calling back-end's module globals only when needed, so the back-end must have bound them
 * beforehand with import_backend_globals. The dimension readers call the instance's own
 * `_get_dimensions_from_graph` and `_is_batch_size_static`, so a subclass's overrides decide their
 * results.
 */
#include "orvane/frameworks/base_inferencer/backend_support.hpp"

#include <string>

#include "binding/class_builder.hpp"
#include "binding/error_translation.hpp"
#include "binding/fast_function.hpp"
#include "binding/paths.hpp"
#include "binding/python_calls.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/base_inferencer/members.hpp"

namespace orvane::frameworks::base_inferencer {

// Arguments go by keyword, so their order in BaseInferencer.__init__ does not matter; base_class()
// is set only once the base_inferencer module has been initialised.
void init_base(py::handle self, py::object checkpoint_file, py::object inference_hardware,
               py::object input_dims, py::object static_batch_size, py::object logging_verbosity,
               py::object inference_dtype) {
  using namespace py::literals;
  py::dict arguments("checkpoint_file"_a = checkpoint_file,
                     "inference_hardware"_a = inference_hardware, "input_dims"_a = input_dims,
                     "static_batch_size"_a = static_batch_size);
  // A null object leaves the keyword out so the base default applies; an explicit None is still
  // passed on.
  if (inference_dtype) arguments["inference_dtype"] = inference_dtype;
  arguments["logging_verbosity"] = logging_verbosity;
  base_class().attr("__init__")(self, **arguments);
}

namespace {

// shape[1:] as a tuple.
py::tuple without_batch(py::handle shape) {
  // PY_SSIZE_T_MAX as the end takes the rest of the sequence: (8, 3, 224, 224) becomes (3, 224,
  // 224), and a one-element shape becomes ().
  PyObject* rest = PySequence_GetSlice(shape.ptr(), 1, PY_SSIZE_T_MAX);
  if (!rest) throw py::error_already_set();
  return py::tuple(py::reinterpret_steal<py::object>(rest));
}

py::object item(py::handle sequence, Py_ssize_t index) {
  PyObject* value = PySequence_GetItem(sequence.ptr(), index);
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// A module global, or an attribute path from one ("tf.errors.OpError").
py::object global_path(binding::PythonModule& module, const std::string& path) {
  // For "tf.errors.OpError" the global "tf" is read, then "errors" (between the dots at 2 and 9),
  // then "OpError" (substr clamps the huge length computed from npos); a name without a dot reads
  // just the global.
  const auto dot = path.find('.');
  py::object value = module.global(path.substr(0, dot).c_str());
  for (auto start = dot; start != std::string::npos;) {
    const auto next = path.find('.', start + 1);
    value = value.attr(path.substr(start + 1, next - start - 1).c_str());
    start = next;
  }
  return value;
}

bool matches_any(binding::PythonModule& module, py::error_already_set& caught, PyObject* builtin,
                 std::initializer_list<const char*> framework_errors) {
  if (caught.matches(builtin)) return true;
  for (const char* name : framework_errors) {
    if (caught.matches(global_path(module, name))) return true;
  }
  return false;
}

}  // namespace

void raise_load_error(binding::PythonModule& module, const LoadErrors& errors,
                      py::error_already_set& caught) {
  py::object error = caught.value();
  // Each row raises when it matches and falls through otherwise; the order matters only for an
  // error that matches both, such as a framework class listed under runtime_errors that derives
  // from ValueError.
  auto runtime_row = [&] {
    if (matches_any(module, caught, PyExc_RuntimeError, errors.runtime_errors)) {
      // The message is the prefix followed by the error's text, e.g. "Framework runtime error: "
      // plus "out of memory"; the caught error is passed along with it.
      module.raise("ModelFrameworkRuntimeError",
                   py::str(errors.runtime_message) + binding::text_of(error), error);
    }
  };
  auto value_row = [&] {
    if (matches_any(module, caught, PyExc_ValueError, errors.value_errors)) {
      module.raise("ModelValueError", py::str(errors.value_message) + binding::text_of(error),
                   error);
    }
  };
  if (errors.values_first) {
    value_row();
    runtime_row();
  } else {
    runtime_row();
    value_row();
  }
  // Only Exception subclasses are converted here; the bare throw below rethrows the exception
  // being handled, so this function must run inside that exception's catch block.
  if (caught.matches(PyExc_Exception)) module.raise_without_message(errors.other_error, error);
  throw;
}

// os.PathLike is imported on each call; pathlib.Path counts through its __fspath__, while bytes do
// not count as a path.
bool is_checkpoint_path(py::handle checkpoint) {
  return py::isinstance<py::str>(checkpoint) ||
         py::isinstance(checkpoint, binding::import_attr("os", "PathLike"));
}

void refuse_unreadable_checkpoint(py::handle checkpoint,
                                  const core::frameworks::CheckpointShape& shape) {
  if (!is_checkpoint_path(checkpoint)) return;
  std::string path;
  try {
    // A ValueError from native_path marks a path the platform refuses, which is left for the
    // framework to reject.
    path = binding::native_path(checkpoint);
  } catch (py::error_already_set& error) {
    // The framework's own open refuses it, as its tests expect.
    if (!error.matches(PyExc_ValueError)) throw;
    return;
  }
  try {
    // The core::Error describing the refused entry is converted to its Python exception and
    // raised.
    core::frameworks::require_readable_checkpoint(path, shape);
  } catch (const core::Error& error) {
    binding::raise_error(binding::python_exception(error));
  }
}

void import_backend_globals(py::module_& m, const BackendGlobals& globals) {
  using binding::PythonModule;
  if (globals.typing.size() > 0) PythonModule("typing").import_into(m, globals.typing);
  m.attr("np") = py::module_::import("numpy");
  PythonModule("orvane").import_into(m, globals.package);
  PythonModule("orvane.common.enums.framework_type").import_into(m, {"FrameworkType"});
  PythonModule("orvane.common.exceptions").import_into(m, globals.exceptions);
  PythonModule base("orvane.frameworks.base_inferencer");
  base.import_into(m, {"BaseInferencer"});
  base.import_into(m, globals.base);
}

const char* predict_doc(const char* doc, PredictParameters parameters) {
  // With kRequiredX and doc "Runs." the result is "predict($self, /, x, **kwargs)\n--\n\nRuns.";
  // the "--" line is the form CPython parses into __text_signature__. Each call allocates a string
  // that is not released, so the pointer stays valid for the process.
  const char* shown = parameters == PredictParameters::kOptionalX   ? "x=None, **kwargs"
                      : parameters == PredictParameters::kRequiredX ? "x, **kwargs"
                                                                    : "x";
  return (new std::string(std::string("predict($self, /, ") + shown + ")\n--\n\n" + doc))->c_str();
}

bool is_ndarray(PyObject* object) {
  // The type is fetched when the static is first initialised, and its reference is kept for the
  // process.
  static PyObject* ndarray = binding::PythonModule("numpy").import("ndarray").release().ptr();
  return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(ndarray));
}

void add_framework_type(binding::ClassBuilder& builder, binding::PythonModule& module,
                        const char* type_member) {
  builder.property(
      "framework_type",
      [&module, type_member](py::object) {
        return module.global("FrameworkType").attr(type_member);
      },
      py::doc(docs::kFrameworkType));
}

void add_framework_identity(binding::ClassBuilder& builder, binding::PythonModule& module,
                            const char* type_member, FrameworkVersion version) {
  add_framework_type(builder, module, type_member);
  builder.property(
      "framework_version", [version](py::object) { return version(); },
      py::doc(docs::kFrameworkVersion));
}

void raise_plugin_dependency_error(binding::PythonModule& module, py::handle import_error) {
  // The error is built with the import error as its argument, then raised with no cause and with
  // the import error as its context.
  binding::raise_instance(module.global("PluginDependencyError")(import_error), py::handle(),
                          import_error);
}

PredictArguments bind_predict_arguments(PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  // Slot 0 binds self and slot 1 binds x; any other keyword lands in extra_names and extra_values.
  static PyObject* const parameters[] = {binding::interned("self"), binding::interned("x")};
  binding::FastArguments bound =
      binding::bind_fast_arguments("predict", parameters, 2, args, nargs, kwnames);
  if (!bound.slots[0]) binding::raise_missing_argument("predict", "self");
  // The pointers are borrowed from the call's arguments and stay valid only during the call;
  // predict(m, a=arr) gives x None and keywords {'a': arr}.
  PredictArguments arguments{bound.slots[0], bound.slots[1] ? bound.slots[1] : Py_None, py::dict()};
  for (size_t i = 0; i < bound.extra_names.size(); ++i) {
    binding::set_item(arguments.keywords, bound.extra_names[i], bound.extra_values[i]);
  }
  // An explicit x=None alongside keywords is accepted, since only a non-None x conflicts with
  // them.
  if (arguments.x != Py_None && !arguments.keywords.empty()) {
    binding::raise_builtin(PyExc_ValueError, kEitherXOrKeywords);
  }
  return arguments;
}

py::object input_dimensions_from_graph(py::handle self) {
  py::object dimensions = self.attr("_get_dimensions_from_graph")();
  if (dimensions.is_none()) return py::none();
  py::list result;
  // Whether the first entry is iterable decides the form: [(1, 3, 224, 224), (1, 10)] gives [(3,
  // 224, 224), (10,)], while a bare (1, 3, 224, 224) gives [(3, 224, 224)]; for an empty list or
  // tuple, this lookup raises IndexError.
  if (py::hasattr(item(dimensions, 0), "__iter__")) {
    for (py::handle shape : dimensions) result.append(without_batch(shape));
  } else {
    result.append(without_batch(dimensions));
  }
  return std::move(result);
}

py::object batch_size_from_graph(py::handle self) {
  py::object dimensions = self.attr("_get_dimensions_from_graph")();
  // Only an exact, non-empty list is inspected here: a first shape of length 0 is a scalar input
  // with no batch dimension, so the answer is None without consulting _is_batch_size_static.
  if (PyList_CheckExact(dimensions.ptr()) && PyList_GET_SIZE(dimensions.ptr()) > 0) {
    py::handle first = PyList_GET_ITEM(dimensions.ptr(), 0);
    if (PySequence_Check(first.ptr()) && py::len(first) == 0) return py::none();
  }
  py::object batch = self.attr("_is_batch_size_static")(dimensions);
  // Any result that `truthy` does not accept comes back as None.
  if (truthy(batch)) return batch;
  return py::none();
}

}  // namespace orvane::frameworks::base_inferencer
