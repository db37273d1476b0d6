// The package's exception tree, rooted at OrvaneError. Classes are created in
// definition order; three of them supply their own message.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"

namespace orvane::common {

namespace py = pybind11;
using orvane::binding::builtin;
using orvane::binding::ClassBuilder;

namespace {

constexpr const char* kModule = "orvane.common.exceptions";

constexpr const char* kInputDimensionsNotSpecified =
    "The model's input dimensions were not specified, but they are required for benchmarks "
    "inputs generation. Please specify the input dimensions via 'input_dims' argument.";
constexpr const char* kFrameworkNotDetected =
    "The framework type could not be automatically inferred from the checkpoint. Please specify "
    "the framework type explicitly, by passing 'framework_type=...' to orvane.load.";
// The caught exception's text is appended straight after this prefix, which therefore ends with a
// space.
constexpr const char* kPluginImportFailed =
    "Failed to import plugin library. Is the needed subpackage installed? Error: ";

// Calls Exception.__init__ directly with exactly one message, so args holds just that text; used
// by every class that replaces __init__.
void init_base_exception(py::handle self, const py::str& message) {
  builtin("Exception").attr("__init__")(self, message);
}

// Creates a subclass with no body of its own, publishes it on the module under the same name, and
// returns it so later classes can derive from it.
py::object define(py::module_& m, const char* name, py::handle base) {
  py::object cls = ClassBuilder(kModule, name).base(base).build();
  m.attr(name) = cls;
  return cls;
}

// A class whose one message is fixed: it accepts no arguments.
py::object define_fixed(py::module_& m, const char* name, py::handle base, const char* message) {
  // The message pointer is captured as is, so it must outlive the class; the file-level constants
  // above do.
  py::object cls =
      ClassBuilder(kModule, name)
          .base(base)
          .method(
              "__init__", [message](py::object self) { init_base_exception(self, message); },
              py::doc("The error with its fixed message."))
          .build();
  m.attr(name) = cls;
  return cls;
}

}  // namespace

ORVANE_MODULE("orvane.common.exceptions", m) {
  // The root derives from the built-in Exception; each base is defined before its subclasses
  // because they take it as an argument.
  py::object root = define(m, "OrvaneError", PyExc_Exception);
  for (const char* name :
       {"InputTypeError", "EmptyInputValue", "FrameworkNotSupportedError",
        "CheckpointFileDoesNotExistError", "InvalidInputDimensions", "InvalidStaticBatchSize",
        "InvalidInferenceHardware", "InvalidLoggingLevel"}) {
    define(m, name, root);
  }
  define_fixed(m, "InputDimensionsNotSpecifiedError", root, kInputDimensionsNotSpecified);
  // Kept so the four checkpoint-corruption errors below derive from it and can be caught together.
  py::object failed_to_load = define(m, "FailedToLoadCheckpointError", root);
  for (const char* name : {"CorruptedModelCompressionError", "CorruptedSavedModelZipError",
                           "BadSavedModelZipError", "MissingFileModelError"}) {
    define(m, name, failed_to_load);
  }
  define(m, "ModelFrameworkNotLoadedError", root);
  define(m, "ModelFrameworkRuntimeError", root);
  // Raised with no arguments; its fixed text asks the user to pass framework_type to orvane.load.
  define_fixed(m, "ModelFrameworkDetectionError", root, kFrameworkNotDetected);
  for (const char* name : {"ModelValueError", "ForwardPassNotImplemented", "DTypeError",
                           "MaxBatchSizeExceededError", "MappingKeyError"}) {
    define(m, name, root);
  }
  // Unlike the fixed-message classes, this one takes the caught exception and appends its str to
  // the import-failure prefix, so a failed import of a missing module ends the message with that
  // module error's own text.
  m.attr("PluginDependencyError") =
      ClassBuilder(kModule, "PluginDependencyError")
          .base(root)
          .method(
              "__init__",
              [](py::object self, py::object caught_exception) {
                init_base_exception(self, py::str(kPluginImportFailed) + py::str(caught_exception));
              },
              py::arg("caught_exception"),
              py::doc("The error for a framework library whose import failed."))
          .build();
}

}  // namespace orvane::common
