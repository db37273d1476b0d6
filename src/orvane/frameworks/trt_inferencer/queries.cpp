// What a TRTInferencer tells about its engine: binding metadata, input
// dimensions, batch size and types, model size, the legend's TensorRT
// entries and the per-layer profile.
#include "binding/raising.hpp"
#include "orvane/frameworks/trt_inferencer/members.hpp"

namespace orvane::frameworks::trt_inferencer {

namespace {

// Builds one record per binding index in the runner's named index list, in that order, through the
// instance's _get_binding_metadata so an override applies.
py::list metadata_for(py::object self, const char* indices) {
  py::list records;
  for (py::handle idx : self.attr("model").attr(indices))
    records.append(self.attr("_get_binding_metadata")(idx));
  return records;
}

}  // namespace

// Each shape entry is converted to a Python int, and the binding's TensorRT type to a numpy type
// through the runner class's helper.
py::object binding_metadata(py::object self, py::object idx) {
  py::object name = self.attr("model").attr("engine").attr("get_binding_name")(idx);
  py::tuple shape = py::tuple(self.attr("model").attr("engine").attr("get_binding_shape")(idx));
  py::list dims;
  for (py::handle d : shape) dims.append(py::int_(py::reinterpret_borrow<py::object>(d)));
  py::object datatype = this_module.global("ArdelTRTEngineRunner")
                            .attr("trt_dtype_to_np_type")(
                                self.attr("model").attr("engine").attr("get_binding_dtype")(idx));
  return this_module.global("TensorMetadata")("name"_a = name, "shape"_a = py::tuple(dims),
                                              "datatype"_a = datatype);
}

py::list inputs_metadata(py::object self) {
  return metadata_for(self, "input_binding_idxs");
}

py::list outputs_metadata(py::object self) {
  return metadata_for(self, "output_binding_idxs");
}

// Reads six fixed attributes off the engine. The layer profile is added only when profiling is on,
// so this never reaches the assertion in get_layers_profile_dataframe.
py::dict framework_specific_metadata(py::object self) {
  py::dict metadata;
  metadata["predict_example"] = "model.predict(model.example_inputs)";
  for (const char* key : {"name", "device_memory_size", "max_batch_size", "num_bindings",
                          "num_layers", "num_optimization_profiles"}) {
    metadata[key] = self.attr("model").attr("engine").attr(key);
  }
  if (py::bool_(self.attr("_profiling")))
    metadata["layers_dataframe"] = self.attr("get_layers_profile_dataframe")();
  return metadata;
}

py::object layers_profile_dataframe(py::object self) {
  // Raised explicitly, so it also fires when Python runs with -O.
  if (!py::bool_(self.attr("_profiling"))) {
    binding::raise_builtin(PyExc_AssertionError,
                           "Please initialize the TRTInferencer with profiling=True in order to "
                           "use profiling features.");
  }
  return self.attr("model").attr("layers_dataframe");
}

py::object model_input_dimensions(py::object self) {
  return self.attr("input_sizes_from_graph_without_bs");
}

// The engine's declared shape of the first input tells whether its batch is
// dynamic; the example inputs already hold the profile's concrete sizes.
py::object model_batch_size(py::object self) {
  py::object model = self.attr("model");
  py::list indices = model.attr("input_binding_idxs");
  if (py::len(indices) > 0) {
    py::object declared = model.attr("engine").attr("get_binding_shape")(indices[0]);
    // A dynamic declared batch yields None; otherwise the max_batch_size recorded at load is
    // returned, which may itself be None.
    if (model.attr("is_dynamic")(declared).cast<bool>()) return py::none();
  }
  return self.attr("max_batch_size");
}

py::list model_input_dtype(py::object self) {
  py::list dtypes;
  // Reads the first input set's arrays; dtype.type gives the numpy scalar type, such as
  // numpy.float32, rather than the dtype object.
  for (py::handle array : py::list(py::list(self.attr("model").attr("initial_host_inputs"))[0]))
    dtypes.append(array.attr("dtype").attr("type"));
  return dtypes;
}

py::object model_size(py::object self) {
  // Converts bytes to MiB with 1048576 = 2^20, e.g. 268435456 bytes gives 256.0.
  return py::float_(self.attr("model").attr("engine").attr("device_memory_size").cast<double>() /
                    1048576.0);
}

}  // namespace orvane::frameworks::trt_inferencer
