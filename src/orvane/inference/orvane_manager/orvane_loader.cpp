// Orvane: the loading entry. `load` fills in the framework (by detection) and
// the hardware, verifies its arguments, sets the package logger's level and
// hands a deferred back-end constructor to LoadedModel.
#include "binding/class_builder.hpp"
#include "binding/python_calls.hpp"
#include "orvane/common/frameworks_table.hpp"
#include "orvane/inference/load_request.hpp"
#include "orvane/inference/orvane_manager/members.hpp"

namespace orvane::inference::orvane_manager {

namespace {

using binding::builtin;
using binding::call_with_keywords;
using binding::ClassBuilder;
using binding::import_attr;
using binding::text_of;

// Goes through Python's isinstance, so a tuple of types matches any of them and subclasses count.
bool is_instance(py::handle value, py::handle types) {
  return builtin("isinstance")(value, types).cast<bool>();
}

// The members' values, shown as a list: ['cpu', 'gpu'].
py::list member_values(py::handle enum_class) {
  py::list values;
  // Iterating an Enum class yields its members in definition order, so the shown list follows the
  // enum's own order.
  for (py::handle member : enum_class) values.append(member.attr("value"));
  return values;
}

// The valid level names shown like the set they come from, but in the order
// of the logging library's name-to-level table (CRITICAL, FATAL, ERROR, ...),
// so the message reads the same in every process whatever the hash seed.
// Names the table does not hold follow, ordered by their text.
py::str ordered_level_names(py::handle valid) {
  py::list ordered;
  // The table is a dict, iterated in key order; e.g. valid {'DEBUG', 'INFO', 'TRACE'} gives INFO
  // then DEBUG here, and TRACE is added below.
  for (py::handle name : import_attr("logging", "_nameToLevel")) {
    if (valid.contains(name)) ordered.append(name);
  }
  py::list others;
  for (py::handle name : valid) {
    if (!ordered.contains(name)) others.append(name);
  }
  // Sorting by repr gives the extra names a fixed order and never compares values of different
  // types directly.
  others.attr("sort")(py::arg("key") = builtin("repr"));
  for (py::handle name : others) ordered.append(name);
  py::list shown;
  for (py::handle name : ordered) shown.append(py::repr(name));
  // Doubled braces are literal in str.format, so the list is wrapped in one pair: {'INFO',
  // 'DEBUG', 'TRACE'}.
  return py::str("{{{}}}").format(py::str(", ").attr("join")(shown));
}

// Membership compares the value with == against each member, so whether a plain value such as a
// string passes depends on how the enum's members compare.
bool is_member(py::handle value, py::handle enum_class) {
  return py::tuple(py::reinterpret_borrow<py::object>(enum_class)).contains(value);
}

// Checks run in a fixed order and the first that fails raises; with model_path None and a batch
// size of 0, only EmptyInputValue is reported.
void run_checks(py::object framework_type, py::object inference_hardware, py::object model_path,
                py::object input_dims, py::object static_batch_size, py::object logging_verbosity,
                const py::list& empty_names) {
  if (py::len(empty_names) > 0) {
    this_module.raise("EmptyInputValue", py::str("The following values are None: ") +
                                             text_of(empty_names) +
                                             py::str(". Please specify valid values."));
  }
  py::object os_path = this_module.global("os").attr("path");
  // Only a str or Path is tested for existence; a model_path of any other type passes this check.
  if (is_instance(model_path, py::make_tuple(builtin("str"), this_module.global("Path"))) &&
      !py::bool_(os_path.attr("exists")(model_path))) {
    this_module.raise("CheckpointFileDoesNotExistError",
                      py::str("The model file does not exist at ") + text_of(model_path));
  }
  py::object framework_types = this_module.global("FrameworkType");
  if (!is_member(framework_type, framework_types)) {
    this_module.raise("FrameworkNotSupportedError",
                      common::unsupported_framework_message(framework_type, framework_types));
  }
  // None is allowed; otherwise a non-empty tuple or list is needed, so () raises and the message
  // names <class 'tuple'>.
  if (!input_dims.is_none() &&
      (!is_instance(input_dims, py::make_tuple(builtin("tuple"), builtin("list"))) ||
       py::len(input_dims) == 0)) {
    this_module.raise("InvalidInputDimensions",
                      py::str("The input dimensions should be either a tuple or None, received: ") +
                          text_of(py::type::of(input_dims)));
  }
  // The < comparison runs only after the int test passes; 0 and 2.5 raise, while 4 passes.
  if (!static_batch_size.is_none() &&
      (!is_instance(static_batch_size, builtin("int")) || static_batch_size < py::int_(1))) {
    this_module.raise(
        "InvalidStaticBatchSize",
        py::str("The batch size of a model should be a positive number or None (for dynamic), "
                "received: ") +
            text_of(static_batch_size));
  }
  py::object hardware_types = this_module.global("InferenceHardware");
  if (!is_member(inference_hardware, hardware_types)) {
    this_module.raise("InvalidInferenceHardware",
                      py::str("Inference Hardware ") + text_of(inference_hardware) +
                          py::str(" is not supported. The supported hardware are ") +
                          text_of(member_values(hardware_types)));
  }
  // Runs after the membership check, so a GPU request on a machine without a GPU gets this message
  // rather than the unsupported-hardware one.
  if (inference_hardware.equal(hardware_types.attr("GPU")) &&
      !py::bool_(this_module.global("GPU_PRESENT"))) {
    this_module.raise(
        "InvalidInferenceHardware",
        py::str("Trying to initialize model for GPU execution, but GPU isn't available on this "
                "machine"));
  }
  if (!logging_verbosity.is_none()) {
    py::object valid = this_module.global("VALID_LOGGING_VERBOSITY_INPUTS");
    // A non-string verbosity fails before the set lookup, so an unhashable value cannot raise a
    // TypeError from the containment test.
    if (!is_instance(logging_verbosity, builtin("str")) || !valid.contains(logging_verbosity)) {
      this_module.raise("InvalidLoggingLevel",
                        py::str("Logging verbosity must be a string corresponding to standard "
                                "logging levels from logging package: ") +
                            ordered_level_names(valid));
    }
  }
}

void verify_arguments_for_model_loading(py::object framework_type, py::object inference_hardware,
                                        py::object model_path, py::object input_dims,
                                        py::object static_batch_size,
                                        py::object logging_verbosity) {
  // The two required values, model_path first; a value whose truth test
  // raises fails here, before the logged checks.
  py::list empty_names;
  // The truth test counts an empty string as missing, just like None.
  if (!py::bool_(model_path)) empty_names.append("model_path");
  if (!py::bool_(framework_type)) empty_names.append("framework_type");
  try {
    run_checks(framework_type, inference_hardware, model_path, input_dims, static_batch_size,
               logging_verbosity, empty_names);
  } catch (py::error_already_set& error) {
    // Only Exception subclasses are logged; an interrupt or exit passes through unlogged, and the
    // same error is rethrown in every case.
    if (error.matches(PyExc_Exception)) {
      this_module.global("orvane_logger")
          .attr("error")(py::str("Failed to register the model: ") + py::str(error.value()));
    }
    throw;
  }
}

// Returns getLevelName's result, e.g. 20 for "INFO"; when verbosity is None, the logger is reset
// to DEFAULT_LOGGING_LEVEL and None is returned.
py::object update_orvane_logger_and_get_logging_level_int(py::object logging_verbosity) {
  py::object logger_manager = this_module.global("LoggerManager");
  if (logging_verbosity.is_none()) {
    logger_manager.attr("get_and_update_logger")(
        "Orvane", py::arg("log_level") = logger_manager.attr("DEFAULT_LOGGING_LEVEL"));
    return py::none();
  }
  py::object level = this_module.global("logging").attr("getLevelName")(logging_verbosity);
  logger_manager.attr("get_and_update_logger")("Orvane", py::arg("log_level") = level);
  return level;
}

py::object load(py::object model_path, py::object framework_type, py::object inference_hardware,
                py::object static_batch_size, py::object input_dims, py::object inference_dtype,
                py::object logging_verbosity, py::kwargs kwargs) {
  py::object orvane = this_module.global("Orvane");
  if (framework_type.is_none()) {
    builtin("print")("Detecting framework...");
    // Detection runs only when no framework is given; a falsy result raises
    // ModelFrameworkDetectionError without a message.
    framework_type = this_module.global("FrameworkDetector").attr("detect_framework")(model_path);
    if (!py::bool_(framework_type)) {
      this_module.raise_without_message("ModelFrameworkDetectionError");
    }
  }
  py::object hardware_types = this_module.global("InferenceHardware");
  if (inference_hardware.is_none()) {
    // Without a GPU every framework defaults to the CPU, so the framework is
    // only looked at where a GPU is present.
    const bool gpu_present = py::bool_(this_module.global("GPU_PRESENT"));
    const common::Device device =
        gpu_present ? common::bound_device(framework_type, this_module.global("FrameworkType"))
                    : common::Device::Any;
    // default_hardware gives the name of an InferenceHardware attribute, which is looked up here.
    inference_hardware = hardware_types.attr(common::default_hardware(device, gpu_present));
  }
  // The private check is reached through its mangled class attribute, as code inside a Python
  // class would reach it; it runs before the logger update, so a rejected load leaves the logger's
  // level unchanged.
  orvane.attr(binding::mangle("Orvane", "__verify_arguments_for_model_loading").c_str())(
      py::arg("model_path") = model_path, py::arg("framework_type") = framework_type,
      py::arg("inference_hardware") = inference_hardware,
      py::arg("static_batch_size") = static_batch_size, py::arg("input_dims") = input_dims,
      py::arg("logging_verbosity") = logging_verbosity);
  py::object logging_level =
      orvane.attr("_update_orvane_logger_and_get_logging_level_int")(logging_verbosity);
  // The value is turned into an enum member only after verification, so `.value` below is always
  // available.
  inference_hardware = hardware_types(inference_hardware);
  py::str hardware_name = inference_hardware.attr("value").attr("upper")();

  py::object logger = this_module.global("orvane_logger");
  logger.attr("info")(py::str("Loading model ") + text_of(model_path) + py::str(" to the ") +
                      hardware_name);
  // Keywords that load does not name travel in the request's extra part to the factory call.
  LoadRequest request{framework_type,    model_path,         logging_level,   input_dims,
                      static_batch_size, inference_hardware, inference_dtype, kwargs};
  // The factory returns the deferred back-end constructor that LoadedModel receives; the back-end
  // is not built by load itself.
  py::object initializer =
      call_with_keywords(this_module.global("InferencerFactory").attr("create_inferencer_factory"),
                         request.factory_keywords(), request.extra);
  py::object loaded_model =
      this_module.global("LoadedModel")(py::arg("inferencer_initializer") = initializer);
  // Success is logged only after LoadedModel construction has returned without raising.
  logger.attr("info")(py::str("Successfully loaded ") + text_of(model_path) + py::str(" to the ") +
                      hardware_name + py::str("."));
  return loaded_model;
}

}  // namespace

// Every load argument except model_path defaults to None, which load then fills in or leaves for
// the checks.
py::object build_orvane() {
  py::none none;
  return ClassBuilder(kManagerModule, "Orvane")
      .private_static_method(
          "__verify_arguments_for_model_loading", &verify_arguments_for_model_loading,
          py::arg("framework_type"), py::arg("inference_hardware"), py::arg("model_path"),
          py::arg("input_dims"), py::arg("static_batch_size"), py::arg("logging_verbosity"))
      .static_method("load", &load, py::arg("model_path"), py::arg("framework_type") = none,
                     py::arg("inference_hardware") = none, py::arg("static_batch_size") = none,
                     py::arg("input_dims") = none, py::arg("inference_dtype") = none,
                     py::arg("logging_verbosity") = none,
                     py::doc("Loads the model at `model_path` (its framework detected when not "
                             "given) and returns a LoadedModel."))
      .static_method("_update_orvane_logger_and_get_logging_level_int",
                     &update_orvane_logger_and_get_logging_level_int, py::arg("logging_verbosity"))
      .build();
}

}  // namespace orvane::inference::orvane_manager
