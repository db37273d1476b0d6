// GPU memory growth, SavedModel loading, the load check and the release of
// TF2Inferencer.
#include <string>

#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/tensorflow_inferencer/members.hpp"

namespace orvane::frameworks::tensorflow_inferencer {

namespace {

// "could effect" here and "loading th model" below are kept as written on
// purpose: callers and logs may match these texts.
constexpr const char* kMemoryGrowthWarning =
    "Unable to set device to allow memory grow (this could effect memory analysis): ";
constexpr const char* kPathMissing = "Failed to load the saved model. The path doesn't exist.";
constexpr const char* kUnreadable = "Failed to load saved model from provided zip file.";
constexpr const char* kNotLoaded = "The tensorflow model did not load successfully.";

// The SavedModel load's failures as package errors, rows tried in this order:
// a file error first, then the framework's operation errors (invalid
// arguments among them), then value errors.
[[noreturn]] void raise_load_error(py::error_already_set& caught) {
  if (caught.matches(PyExc_OSError)) {
    this_module.raise("BadSavedModelZipError", py::str(kUnreadable), caught.value());
  }
  base_inferencer::raise_load_error(
      this_module,
      {"Tensorflow received an invalid value/argument while loading th model: ",
       {"tf.errors.InvalidArgumentError"},
       "Tensorflow raised an error while loading th model: ",
       {"tf.errors.OpError", "tf.errors.OperatorNotAllowedInGraphError", "tf.errors.UnknownError",
        "tf.errors.InternalError", "tf.errors.UnavailableError"}},
      caught);
}

// The extraction folder made by the construction running on this thread (its
// file-system bytes; empty while none was made). Construction runs on one
// thread from start to end, so a failed one removes exactly the folder it
// made, and nothing the caller named.
thread_local std::string* extraction_of_this_construction = nullptr;

void remove_folder(const std::string& folder) {
  using namespace py::literals;
  binding::PythonModule("shutil").import("rmtree")(py::bytes(folder), "ignore_errors"_a = true);
}

}  // namespace

void construct(py::handle self, py::object checkpoint_file, py::object inference_hardware,
               py::object input_dims, py::object static_batch_size, py::object logging_verbosity) {
  std::string extracted;
  std::string* outer = extraction_of_this_construction;
  extraction_of_this_construction = &extracted;
  try {
    base_inferencer::init_base(self, checkpoint_file, inference_hardware, input_dims,
                               static_batch_size, logging_verbosity);
  } catch (...) {
    extraction_of_this_construction = outer;
    // A model that failed to load takes its extraction folder with it: each
    // attempt would otherwise leave a whole unpacked archive behind.
    if (!extracted.empty()) remove_folder(extracted);
    throw;
  }
  extraction_of_this_construction = outer;
}

void allow_tf_memory_growth(py::object logger) {
  try {
    py::object config = this_module.global("tf").attr("config");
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
  this_module.global("allow_tf_memory_growth")(self.attr("_logger"));
  py::object path_module = this_module.global("os").attr("path");
  if (py::bool_(path_module.attr("isfile")(self.attr("_checkpoint_file")))) {
    // Archives unpack into a folder of their own through the safe extractor;
    // once the model is constructed the folder stays, and the checkpoint path
    // names it from now on.
    using namespace py::literals;
    py::object extracted = this_module.global("FilesDataInterface")
                               .attr("extract_and_ensure_folder_structure")(
                                   "source_path"_a = self.attr("_checkpoint_file"));
    if (extraction_of_this_construction) {
      *extraction_of_this_construction =
          binding::PythonModule("os").import("fsencode")(extracted).cast<std::string>();
    }
    self.attr("_checkpoint_file") = extracted;
  }
  py::object folder = self.attr("_checkpoint_file");
  if (!py::bool_(path_module.attr("isdir")(folder))) {
    this_module.raise("BadSavedModelZipError", py::str(kPathMissing));
  }
  base_inferencer::refuse_unreadable_checkpoint(folder, {/*folders=*/true});
  try {
    self.attr("model") = this_module.global("tf").attr("saved_model").attr("load")(folder);
  } catch (py::error_already_set& caught) {
    raise_load_error(caught);
  }
}

void assert_loaded_successfully(py::object self) {
  self.attr("_assert_checkpoint_component")(self.attr("model"), kNotLoaded);
}

void dispose_all_resources(py::object self) {
  self.attr("_delete_instance_resource")("model");
}

}  // namespace orvane::frameworks::tensorflow_inferencer
