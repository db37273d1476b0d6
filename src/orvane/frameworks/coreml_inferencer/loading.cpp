// Model loading, load checks and release of CoreMLInferencer.
#include <string>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/error_translation.hpp"
#include "binding/paths.hpp"
#include "binding/python_calls.hpp"
#include "core/frameworks/base_inferencer/checkpoint_entries.hpp"
#include "orvane/frameworks/coreml_inferencer/members.hpp"

namespace orvane::frameworks::coreml_inferencer {

namespace {

constexpr const char* kNotLoaded = "The coreml model did not load successfully.";

// A package names its parts in "Manifest.json", relative to its "Data"
// folder, and the library reads whatever they name: a part that leads out of
// the package ("..", an absolute path, a symbolic link) is refused, so that
// loading a package reads nothing but the package.
void refuse_parts_outside_package(const py::object& checkpoint) {
  py::object os_path = py::module_::import("os.path");
  py::object manifest = os_path.attr("join")(checkpoint, "Manifest.json");
  if (!py::bool_(os_path.attr("isfile")(manifest))) return;
  py::object index;
  try {
    index = binding::import_attr(
        "json", "loads")(binding::import_attr("pathlib", "Path")(manifest).attr("read_bytes")());
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    binding::PythonModule("orvane.common.exceptions")
        .raise("FailedToLoadCheckpointError",
               "The manifest of " + binding::message_text(checkpoint) + " cannot be read.",
               error.value());
  }
  // Entries of another form are the library's to refuse.
  py::object entries = py::isinstance<py::dict>(index) ? index.attr("get")("itemInfoEntries")
                                                       : py::object(py::none());
  if (!py::isinstance<py::dict>(entries)) return;
  std::vector<std::string> parts;
  for (auto [identifier, entry] : py::reinterpret_borrow<py::dict>(entries)) {
    if (!py::isinstance<py::dict>(entry)) continue;
    py::object part = py::reinterpret_borrow<py::dict>(entry).attr("get")("path");
    if (py::isinstance<py::str>(part)) parts.push_back(binding::message_text(part));
  }
  const std::string package = binding::native_path(checkpoint);
  try {
    core::frameworks::require_parts_inside(package, package + "/Data", parts);
  } catch (const core::Error& error) {
    binding::raise_error(binding::python_exception(error));
  }
}

// What the library will read at the checkpoint: a model file, or a package
// (or compiled model) folder of regular files whose parts stay inside it.
void refuse_unreadable_model(const py::object& checkpoint) {
  base_inferencer::refuse_unreadable_checkpoint(checkpoint,
                                                {/*folders=*/true, /*links_stay_inside=*/true});
  if (base_inferencer::is_checkpoint_path(checkpoint) &&
      py::bool_(py::module_::import("os.path").attr("isdir")(checkpoint))) {
    refuse_parts_outside_package(checkpoint);
  }
}

}  // namespace

// Current coremltools chooses the hardware through `compute_units` (the
// former CPU-only flag is gone): CPU_ONLY on the CPU, ALL otherwise.
void load_model(py::object self) {
  refuse_unreadable_model(self.attr("_checkpoint_file"));
  py::object ct = this_module.global("ct");
  const bool cpu_only =
      self.attr("_inference_hardware").equal(this_module.global("InferenceHardware").attr("CPU"));
  py::object compute_units = ct.attr("ComputeUnit").attr(cpu_only ? "CPU_ONLY" : "ALL");
  py::object model = ct.attr("models").attr("MLModel")(self.attr("_checkpoint_file"),
                                                       py::arg("compute_units") = compute_units);
  self.attr("_model") = model;
  py::list input_names;
  for (py::handle name : model.attr("input_description")) input_names.append(name);
  self.attr("_input_names") = input_names;
  if (input_names.size() == 1) self.attr("_single_input_name") = input_names[0];
}

void assert_loaded_successfully(py::object self) {
  py::object check = self.attr("_assert_checkpoint_component");
  check(self.attr("_model"), kNotLoaded);
  check(self.attr("_input_names"), kNotLoaded);
}

void dispose_all_resources(py::object self) {
  py::object release = self.attr("_delete_instance_resource");
  for (const char* name : {"_model", "_input_names", "_single_input_name"}) release(name);
}

}  // namespace orvane::frameworks::coreml_inferencer
