/*
 * Turns a LoadRequest into two keyword dicts: the full set used by the factory's deferred
 * constructor, and the smaller set a back-end's constructor takes.
 */
#include "orvane/inference/load_request.hpp"

namespace orvane::inference {

using namespace py::literals;

// The keys match the parameter names of create_inferencer_factory and
// get_inferencer_for_framework.
py::dict LoadRequest::factory_keywords() const {
  return py::dict("framework"_a = framework, "model_checkpoint_file_path"_a = checkpoint,
                  "logging_verbosity"_a = logging_verbosity, "input_dims"_a = input_dims,
                  "static_batch_size"_a = static_batch_size,
                  "inference_hardware"_a = inference_hardware,
                  "inference_dtype"_a = inference_dtype);
}

// framework is left out of this dict.
py::dict LoadRequest::backend_keywords(bool takes_dtype) const {
  py::dict keywords("checkpoint_file"_a = checkpoint, "inference_hardware"_a = inference_hardware,
                    "input_dims"_a = input_dims, "static_batch_size"_a = static_batch_size);
  // inference_dtype is added only for back-ends that take it.
  if (takes_dtype) keywords["inference_dtype"] = inference_dtype;
  // logging_verbosity is always the last key, because dicts keep insertion order.
  keywords["logging_verbosity"] = logging_verbosity;
  return keywords;
}

}  // namespace orvane::inference
