// Model loading, load checks and release of CoreMLInferencer.
#include "orvane/frameworks/coreml_inferencer/members.hpp"

namespace orvane::frameworks::coreml_inferencer {

namespace {

constexpr const char* kNotLoaded = "The coreml model did not load successfully.";

}  // namespace

// Current coremltools chooses the hardware through `compute_units` (the
// former CPU-only flag is gone): CPU_ONLY on the CPU, ALL otherwise.
void load_model(py::object self) {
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
