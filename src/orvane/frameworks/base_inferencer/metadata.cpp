// The model's description: tensor metadata hooks and their cached reads, the
// example batch, the model-discovery hooks and the legend.
#include "binding/class_builder.hpp"
#include "binding/python_calls.hpp"
#include "orvane/frameworks/base_inferencer/members.hpp"

namespace orvane::frameworks::base_inferencer {

using binding::import_attr;
using binding::raise_builtin;

// Default is an empty dict, which get_metadata_for_legend skips as falsy; a back-end returns extra
// keys here to add them to the legend or replace same-named ones.
py::object get_framework_specific_metadata(py::object) {
  return py::dict();
}

// These three discovery defaults return None. example_inputs treats a None batch size as 1, and it
// reads the dtype hook only when there is no inputs metadata.
py::object fetch_model_input_dimensions(py::object) {
  return py::none();
}
py::object fetch_model_input_dtype(py::object) {
  return py::none();
}
py::object fetch_model_batch_size(py::object) {
  return py::none();
}

py::object example_inputs(py::object self) {
  py::object metadata = self.attr("inputs_metadata");
  // Any falsy answer, None or 0, gives a batch of one.
  py::object batch_size = self.attr("fetch_model_batch_size")();
  if (!truthy(batch_size)) batch_size = py::int_(1);

  py::object dims;
  py::object dtypes;
  if (truthy(metadata)) {
    // Shapes first, then types; the batch entry of each shape is dropped.
    py::list shapes;
    for (py::handle record : metadata) shapes.append(record.attr("shape"));
    // The slice 1: drops the leading batch entry, and wrapping the result in a tuple makes list
    // shapes tuples as well; for example (None, 3, 224, 224) becomes (3, 224, 224).
    py::object after_batch =
        py::reinterpret_steal<py::object>(PySlice_New(py::int_(1).ptr(), nullptr, nullptr));
    py::list without_batch;
    for (py::handle shape : shapes) {
      without_batch.append(py::tuple(py::object(shape[after_batch])));
    }
    py::list types;
    for (py::handle record : metadata) types.append(record.attr("datatype"));
    dims = without_batch;
    dtypes = types;
    // Dimensions the model leaves open are taken from input_dims when those
    // were given in full, one shape per input.
    py::object given = self.attr("input_dims");
    // The given dims replace the model's only as a whole. For example, model dims [(None, 3)] with
    // input_dims [(5, 3)] give [(5, 3)], but a given list of another length, or one with its own
    // open entry, leaves the model's dims as they are.
    if (has_open_dimension(dims) && PyList_Check(given.ptr()) && py::len(given) == py::len(dims) &&
        !has_open_dimension(given)) {
      dims = given;
    }
  } else {
    // Empty metadata is falsy too, so the default empty lists of the metadata hooks lead here.
    dims = self.attr("input_dims");
    dtypes = self.attr("fetch_model_input_dtype")();
  }
  if (!truthy(dims)) {
    raise_builtin(PyExc_AssertionError,
                  "Input dimensions were not supplied during initialization and could not be "
                  "inferred");
  }
  if (!truthy(dtypes)) {
    raise_builtin(PyExc_AssertionError,
                  "Input data types were not supplied during initialization and could not be "
                  "inferred.");
  }
  // An open dimension raises InvalidInputDimensions here, before any dummy data is built.
  require_fixed_dimensions(self, dims);
  py::object samples =
      self.attr("_build_dummy_inputs")(py::arg("input_dims") = dims, py::arg("dtype") = dtypes);
  py::object batch = self.attr("_build_dummy_batch")(py::arg("dummy_input") = samples,
                                                     py::arg("batch_size") = batch_size,
                                                     py::arg("dtype") = dtypes);
  // Scalar inputs are reshaped only when the built batch is a list.
  if (PyList_Check(batch.ptr())) shape_scalar_inputs(self, dims, batch);
  return batch;
}

// Both go through attribute lookup, so a back-end's override of the underscore hooks is the one
// called.
py::object compute_inputs_metadata(py::object self) {
  return self.attr("_get_inputs_metadata")();
}
py::object compute_outputs_metadata(py::object self) {
  return self.attr("_get_outputs_metadata")();
}

py::object get_inputs_metadata(py::object) {
  return py::list();
}
py::object get_outputs_metadata(py::object) {
  return py::list();
}

py::object get_metadata_for_legend(py::object self) {
  py::object inputs;
  py::object outputs;
  // Both calls share one try, so a NotImplementedError from the outputs hook also drops inputs
  // already read, and the legend shows None for both.
  try {
    inputs = self.attr("_get_inputs_metadata")();
    outputs = self.attr("_get_outputs_metadata")();
  } catch (py::error_already_set& error) {
    // Errors other than NotImplementedError propagate unchanged.
    if (!error.matches(PyExc_NotImplementedError)) throw;
    self.attr("_logger").attr("warning")("Legend will not include inputs/outputs metadata (" +
                                         class_name(self) + " model).");
    inputs = py::none();
    outputs = py::none();
  }
  py::object hardware = self.attr("_inference_hardware");
  // These are read outside the try, so a NotImplementedError from framework identity is not caught
  // here.
  py::object version = self.attr("framework_version");
  py::object type = self.attr("framework_type");
  py::object path = self.attr("_checkpoint_file");

  using namespace py::literals;
  py::dict legend("model_path"_a = path, "model_inputs"_a = inputs, "model_outputs"_a = outputs,
                  "inference_hardware"_a = hardware,
                  "framework"_a = py::dict("type"_a = type, "version"_a = version));

  py::object specific = self.attr("get_framework_specific_metadata")();
  if (truthy(specific)) legend.attr("update")(specific);
  return legend;
}

void print_legend(py::object self) {
  py::object legend = self.attr("legend");
  // Prints to standard output with an indent of two and returns nothing.
  import_attr("pprint", "pprint")(legend, py::arg("indent") = 2);
}

py::object legend(py::object self) {
  return self.attr("_get_metadata_for_legend")();
}

}  // namespace orvane::frameworks::base_inferencer
