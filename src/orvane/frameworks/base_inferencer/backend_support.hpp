// What every framework back-end shares beside the base class: forwarding its
// constructor to BaseInferencer.__init__, the mapping of load failures to the
// package's errors, the input-dimension and batch-size queries read from
// `_get_dimensions_from_graph`, and logging through the instance's logger.
//
// A back-end module (orvane.frameworks.<name>_inferencer) declares its
// binding::PythonModule, imports the exception classes named here into its
// globals, and builds its class from these pieces.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "binding/class_builder.hpp"
#include "binding/fast_function.hpp"
#include "binding/python_module.hpp"
#include "core/frameworks/base_inferencer/checkpoint_entries.hpp"

namespace orvane::frameworks::base_inferencer {

namespace py = pybind11;

// Documentation of the members every back-end defines, shared with the base.
namespace docs {
inline constexpr const char* kInit = "Loads the model checkpoint and prepares it for inference.";
inline constexpr const char* kPredict =
    "Runs a forward pass on the given input and returns the model's output.";
inline constexpr const char* kInputDimensions =
    "The model's input dimensions read from the loaded model (one tuple per input, without the "
    "batch dimension), or None when unknown.";
inline constexpr const char* kInputDtype =
    "The numpy element types of the model's inputs, in input order, or None when unknown.";
inline constexpr const char* kBatchSize =
    "The model's batch size: a positive int when fixed; None, -1 or 0 (or False) when dynamic "
    "or unknown.";
inline constexpr const char* kFrameworkType = "The framework of the model (a FrameworkType).";
inline constexpr const char* kFrameworkVersion = "The version of the framework's runtime.";
inline constexpr const char* kLayersProfile =
    "A table of the milliseconds spent in every layer of the graph, with the columns 'Layer "
    "Name' and 'ms'.";
inline constexpr const char* kBenchmark =
    "Times predictions on a batch and returns the ModelBenchmarks record.";
}  // namespace docs

// The globals a back-end module's body starts with, bound as its import
// block would bind them:
//   from typing import <typing>
//   import numpy as np
//   from orvane import <package>
//   from orvane.common.enums.framework_type import FrameworkType
//   from orvane.common.exceptions import <exceptions>
//   from orvane.frameworks.base_inferencer import BaseInferencer, <base>
// The module then imports its framework and whatever else is its own.
struct BackendGlobals {
  std::initializer_list<const char*> typing;
  std::initializer_list<const char*> exceptions;
  std::initializer_list<const char*> package = {"InferenceHardware"};
  std::initializer_list<const char*> base = {};
};

void import_backend_globals(py::module_& m, const BackendGlobals& globals);

// BaseInferencer.__init__(self, ...) with the arguments every back-end takes;
// `inference_dtype` is passed on only by back-ends that accept it (a null
// object leaves it out).
void init_base(py::handle self, py::object checkpoint_file, py::object inference_hardware,
               py::object input_dims, py::object static_batch_size, py::object logging_verbosity,
               py::object inference_dtype = py::object());

// How a back-end reports a failed load. The exception classes are globals of
// the back-end's module, read when the failure happens:
//   a RuntimeError, or one of `runtime_errors` (the framework's own)
//                        -> ModelFrameworkRuntimeError(<runtime_message><error>)
//   a ValueError, or one of `value_errors` (the framework's own)
//                        -> ModelValueError(<value_message><error>)
//   any other Exception  -> <other_error>() (FailedToLoadCheckpointError unless named)
// each raised from the caught error; the first two rows in that order, or the
// other way round with `values_first`. Anything else (KeyboardInterrupt,
// SystemExit) passes unchanged. A framework error is named by a global of the
// module, or by a dotted path from one ("tf.errors.OpError"), read when the
// failure happens.
struct LoadErrors {
  const char* value_message;
  std::initializer_list<const char*> value_errors = {};
  const char* runtime_message = "Framework runtime error: ";
  std::initializer_list<const char*> runtime_errors = {};
  bool values_first = false;
  const char* other_error = "FailedToLoadCheckpointError";
};

// Called from the handler of `caught`.
[[noreturn]] void raise_load_error(binding::PythonModule& module, const LoadErrors& errors,
                                   py::error_already_set& caught);

// Runs `load`, mapping its failures as above.
template <typename Load>
void load_mapping_errors(binding::PythonModule& module, const LoadErrors& errors, Load&& load) {
  try {
    std::forward<Load>(load)();
  } catch (py::error_already_set& caught) {
    raise_load_error(module, errors, caught);
  }
}

// Whether a checkpoint is given as a path (a str or an os.PathLike), not as
// an object the framework takes itself (a module, a serialized model).
bool is_checkpoint_path(py::handle checkpoint);

// Refuses a checkpoint path that names what the framework would block on or
// read without end (a FIFO, a device) or what it does not take (a folder,
// unless `shape` takes one; a folder holding such an entry), with
// FailedToLoadCheckpointError naming it, before the framework opens it.
// Anything but a checkpoint path is the framework's to judge, and so is a
// path the platform's file functions refuse (one holding a NUL byte).
void refuse_unreadable_checkpoint(py::handle checkpoint,
                                  const core::frameworks::CheckpointShape& shape = {});

// The `framework_type` property: FrameworkType.<type_member>, the enumeration
// read from the module's globals when asked.
void add_framework_type(binding::ClassBuilder& builder, binding::PythonModule& module,
                        const char* type_member);

// How a back-end reads its framework's version when asked (a global of its
// module, usually).
using FrameworkVersion = py::object (*)();

// `framework_type` as above and `framework_version`, the value of `version`.
void add_framework_identity(binding::ClassBuilder& builder, binding::PythonModule& module,
                            const char* type_member, FrameworkVersion version);

// A back-end module's guard around the import of its framework library.
// `raise PluginDependencyError(import_error)` inside the handler of
// `import_error`: the module's own PluginDependencyError (a global), with the
// import error as its context and no cause.
[[noreturn]] void raise_plugin_dependency_error(binding::PythonModule& module,
                                                py::handle import_error);

// Runs `imports`: an ImportError (ModuleNotFoundError included) they raise
// becomes the module's PluginDependencyError as above; any other error passes
// unchanged.
template <typename Imports>
void guard_framework_import(binding::PythonModule& module, Imports&& imports) {
  try {
    std::forward<Imports>(imports)();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    raise_plugin_dependency_error(module, error.value());
  }
}

// fetch_model_input_dimensions: each input's shape from the graph without its
// batch dimension (a bare shape counts as the one input); none when the graph
// tells nothing.
py::object input_dimensions_from_graph(py::handle self);

// fetch_model_batch_size: the graph's static batch size, or none (a dynamic
// batch, or a scalar first input, which has no batch dimension).
py::object batch_size_from_graph(py::handle self);

// The ValueError text of a prediction given both `x` and keyword inputs.
inline constexpr const char* kEitherXOrKeywords =
    "Please specify explicitly: either use 'x' argument OR pass keyword arguments for multiple "
    "inputs.";

// The arguments of a back-end's fast `predict(self, x=None, **kwargs)`: the
// instance, `x` (None when left out) and the other keywords, the model's
// named inputs, in a new dict. `x` together with keyword inputs raises the
// ValueError every back-end gives for it.
struct PredictArguments {
  PyObject* self;
  PyObject* x;
  py::dict keywords;
};
PredictArguments bind_predict_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// What a back-end's `predict` takes, as help() and inspect show it after
// `self`: `x=None, **kwargs` (x, or the model's inputs by name), `x,
// **kwargs`, or `x` alone.
enum class PredictParameters { kOptionalX, kRequiredX, kXOnly };

// The docstring of a fast `predict`: its text signature,
// predict($self, /, <parameters>), then `doc`. Kept for the process, as the
// function's definition is.
const char* predict_doc(const char* doc, PredictParameters parameters);

// A back-end's `predict` as a fast builtin of `module` running `Body`, shown
// with the shared description unless the back-end says more.
template <binding::FastBody Body>
py::object predict_function(const char* module, const char* doc = docs::kPredict,
                            PredictParameters parameters = PredictParameters::kOptionalX) {
  return binding::fast_function<Body>("predict", predict_doc(doc, parameters), module);
}

// True when `object` is a numpy array (subclasses included). Call under the
// GIL; numpy's array type is looked up once.
bool is_ndarray(PyObject* object);

// Logs `message` through the instance's logger (`_logger`) at `level`.
inline void log(py::handle self, const char* level, py::handle message) {
  self.attr("_logger").attr(level)(message);
}

}  // namespace orvane::frameworks::base_inferencer
