// GPU memory growth, SavedModel loading and the load check of TF2Inferencer.
#include <string>

#include "binding/python_calls.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/tensorflow_inferencer/members.hpp"

namespace orvane::frameworks::tensorflow {

namespace {

constexpr const char* kMemoryGrowthWarning =
    "Unable to set device to allow memory grow (this could effect memory analysis): ";
constexpr const char* kPathMissing = "Failed to load the saved model. The path doesn't exist.";
constexpr const char* kUnreadable = "Failed to load saved model from provided zip file.";
constexpr const char* kRuntimeError = "Tensorflow raised an error while loading th model: ";
constexpr const char* kValueError =
    "Tensorflow received an invalid value/argument while loading th model: ";
constexpr const char* kNotLoaded = "The tensorflow model did not load successfully.";

bool matches_any(const py::error_already_set& error, py::handle errors,
                 std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (error.matches(errors.attr(name))) return true;
  }
  return false;
}

// The SavedModel load's failures as package errors, tried in this order; the
// caught error is the cause. Errors outside Exception pass unchanged.
[[noreturn]] void raise_load_error(py::error_already_set& error) {
  py::object caught = error.value();
  py::object errors = global("tf").attr("errors");
  auto raise = [&](const char* type, py::object message) {
    binding::raise_instance(message.is_none() ? global(type)() : global(type)(message), caught,
                            caught);
  };
  if (error.matches(PyExc_OSError)) raise("BadSavedModelZipError", py::str(kUnreadable));
  if (matches_any(error, errors,
                  {"OpError", "OperatorNotAllowedInGraphError", "UnknownError", "InternalError",
                   "UnavailableError"}) ||
      error.matches(PyExc_RuntimeError)) {
    raise("ModelFrameworkRuntimeError", py::str(kRuntimeError) + binding::text_of(caught));
  }
  if (matches_any(error, errors, {"InvalidArgumentError"}) || error.matches(PyExc_ValueError)) {
    raise("ModelValueError", py::str(kValueError) + binding::text_of(caught));
  }
  if (error.matches(PyExc_Exception)) raise("FailedToLoadCheckpointError", py::none());
  throw;
}

}  // namespace

void allow_tf_memory_growth(py::object logger) {
  try {
    py::object config = global("tf").attr("config");
    py::object devices = config.attr("list_physical_devices")("GPU");
    for (py::handle device : devices) {
      config.attr("experimental").attr("set_memory_growth")(device, true);
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    logger.attr("warning")(py::str(kMemoryGrowthWarning) + py::str(error.value()));
  }
}

void load_model(py::object self) {
  global("allow_tf_memory_growth")(self.attr("_logger"));
  py::object path_module = global("os").attr("path");
  if (py::bool_(path_module.attr("isfile")(self.attr("_checkpoint_file")))) {
    // Archives unpack into a folder of their own, which stays: the checkpoint
    // path names it from now on.
    self.attr("_checkpoint_file") = global("FilesDataInterface")
                                        .attr("extract_and_ensure_folder_structure")(
                                            py::arg("source_path") = self.attr("_checkpoint_file"));
  }
  py::object folder = self.attr("_checkpoint_file");
  if (!py::bool_(path_module.attr("isdir")(folder))) {
    binding::raise_instance(global("BadSavedModelZipError")(kPathMissing), py::handle(),
                            py::handle());
  }
  try {
    self.attr("model") = global("tf").attr("saved_model").attr("load")(folder);
  } catch (py::error_already_set& error) {
    raise_load_error(error);
  }
}

void assert_loaded_successfully(py::object self) {
  self.attr("_assert_checkpoint_component")(self.attr("model"), kNotLoaded);
}

}  // namespace orvane::frameworks::tensorflow
