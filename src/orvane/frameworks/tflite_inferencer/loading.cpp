// Interpreter creation, load checks and release of TFLiteInferencer. The
// interpreter computes on the CPU whatever the hardware setting; on CPU
// hardware it may use one thread per physical core.
#include "orvane/frameworks/tflite_inferencer/members.hpp"

namespace orvane::frameworks::tflite_inferencer {

namespace {

constexpr const char* kNotLoaded = "The tflite model did not load successfully.";
constexpr const char* kMultipleInputs =
    "The tflite model has multiple inputs, which is not currently supported";

// Every attribute load_model sets. The same list drives the load check and the release, so an
// attribute added to load_model belongs here too.
constexpr const char* kAttributes[] = {"tflite_interpreter", "_input_details", "_output_details",
                                       "_input_ids", "_output_ids"};

// [detail["index"] for detail in details]
py::list indices_of(py::handle details) {
  py::list indices;
  for (py::handle detail : details) indices.append(detail["index"]);
  return indices;
}

}  // namespace

void load_model(py::object self) {
  // Checked before the Interpreter is built from the same path.
  base_inferencer::refuse_unreadable_checkpoint(self.attr("_checkpoint_file"));
  py::object interpreter =
      this_module.global("tf_lite").attr("Interpreter")(self.attr("_checkpoint_file"));
  // Stored before allocate_tensors, so if allocation fails the interpreter is still on the
  // instance for release.
  self.attr("tflite_interpreter") = interpreter;
  interpreter.attr("allocate_tensors")();
  if (self.attr("_inference_hardware").equal(this_module.global("InferenceHardware").attr("CPU"))) {
    // Thread count is set only for CPU hardware, from NUM_OF_CPUS as read at this moment.
    interpreter.attr("_interpreter").attr("SetNumThreads")(this_module.global("NUM_OF_CPUS"));
  }
  self.attr("_input_details") = interpreter.attr("get_input_details")();
  self.attr("_output_details") = interpreter.attr("get_output_details")();
  // The ids keep the details' order, which predict relies on when writing inputs by position.
  self.attr("_input_ids") = indices_of(self.attr("_input_details"));
  self.attr("_output_ids") = indices_of(self.attr("_output_details"));
}

void assert_loaded_successfully(py::object self) {
  py::object check = self.attr("_assert_checkpoint_component");
  for (const char* name : kAttributes) check(self.attr(name), kNotLoaded);
  // Runs after the attribute checks. Zero inputs fails this too, with the multiple-inputs message.
  check(py::bool_(py::len(self.attr("_input_ids")) == 1), kMultipleInputs);
}

void dispose_all_resources(py::object self) {
  py::object release = self.attr("_delete_instance_resource");
  // Released by name, in the same order they were listed.
  for (const char* name : kAttributes) release(name);
}

}  // namespace orvane::frameworks::tflite_inferencer
