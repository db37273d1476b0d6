/*
 * Implements the members that the TensorFlow 2 and Keras back-ends register through a
 * ClassBuilder. add_constructor installs an __init__ that resets model and then runs the
 * back-end's construct step, defaulting to the base initializer. add_tensor_queries installs the
 * two shape getters and, per side, the name, dimension and dtype queries. Each query reaches the
 * tensors by calling the instance's methods by name at call time, so whichever graph getters a
 * class defines feed every list.
 */
#include "orvane/frameworks/tensorflow_inferencer/tensorflow_support.hpp"

#include <string>

#include "binding/raising.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/base_inferencer/framework_imports.hpp"

namespace orvane::frameworks::tensorflow_inferencer {

namespace {

template <typename Entry>
py::list each(py::handle items, Entry entry) {
  py::list result;
  for (py::handle item : items) result.append(entry(item));
  return result;
}

// Looked up on the instance when called, so subclass overrides are honoured.
py::object call(py::handle self, const char* member) {
  return self.attr(member)();
}

py::list shapes(py::handle tensors) {
  return each(tensors, [](py::handle tensor) { return tensor.attr("shape"); });
}
py::list names(py::handle tensors) {
  return each(tensors, [](py::handle tensor) { return tensor.attr("name"); });
}
// shape[1:] of each shape, iterated into a tuple.
py::list dimensions(py::handle shape_list) {
  // (None, 28, 28) gives (28, 28), with open dimensions kept as None.
  return each(shape_list, [](py::handle shape) {
    return py::tuple(shape[py::slice(1, std::nullopt, std::nullopt)]);
  });
}

// The queries of one side ("input" or "output"), read from `source`
// ("_get_inputs_from_graph") and `shapes_source` ("_get_input_shapes_from_graph").
void add_side(binding::ClassBuilder& builder, const std::string& side, const char* source,
              const char* shapes_source, DtypeOf dtype_of, OutputNames own_names = nullptr) {
  // The lambdas capture only pointers by value, so they outlive this call. side is used only to
  // build method names and docstrings.
  builder.method(
      "fetch_model_" + side + "_names",
      [source, own_names](py::object self) {
        // When set, own_names replaces the tensor names entirely and source is not read.
        return own_names ? own_names(self) : names(call(self, source));
      },
      py::doc(("Names of the model's " + side + "s, in the model's order.").c_str()));
  builder.method(
      "fetch_model_" + side + "_dimensions",
      [shapes_source](py::object self) { return dimensions(call(self, shapes_source)); },
      py::doc(("Per-" + side + " dimensions after the batch axis (None where open).").c_str()));
  builder.method(
      "fetch_model_" + side + "_dtype",
      [source, dtype_of](py::object self) { return each(call(self, source), dtype_of); },
      py::doc(("Per-" + side + " numpy element types.").c_str()));
}

}  // namespace

void import_tensorflow(py::module_& m, binding::PythonModule& module) {
  base_inferencer::guard_framework_import(module, [&] {
    // Called before TensorFlow's import and inside the same guard.
    base_inferencer::load_triton_before_tensorflow();
    m.attr("tf") = py::module_::import("tensorflow");
  });
}

void add_constructor(binding::ClassBuilder& builder, Construct construct) {
  auto none = py::none();
  // Without a construct step, the base initializer runs with the arguments exactly as given.
  if (!construct) {
    construct = [](py::handle self, py::object checkpoint_file, py::object inference_hardware,
                   py::object input_dims, py::object static_batch_size,
                   py::object logging_verbosity) {
      base_inferencer::init_base(self, checkpoint_file, inference_hardware, input_dims,
                                 static_batch_size, logging_verbosity);
    };
  }
  builder.method(
      "__init__",
      [construct](py::object self, py::object checkpoint_file, py::object inference_hardware,
                  py::object input_dims, py::object static_batch_size,
                  py::object logging_verbosity) {
        // Reset before construct runs, so model exists even when loading inside construct fails.
        self.attr("model") = py::none();
        construct(self, checkpoint_file, inference_hardware, input_dims, static_batch_size,
                  logging_verbosity);
      },
      py::arg("checkpoint_file"), py::arg("inference_hardware") = none,
      py::arg("input_dims") = none, py::arg("static_batch_size") = none,
      py::arg("logging_verbosity") = none, py::doc(base_inferencer::docs::kInit));
}

void add_tensor_queries(binding::ClassBuilder& builder, DtypeOf dtype_of,
                        OutputNames output_names) {
  builder.method("_get_input_shapes_from_graph",
                 [](py::object self) { return shapes(call(self, "_get_inputs_from_graph")); });
  builder.method("_get_output_shapes_from_graph",
                 [](py::object self) { return shapes(call(self, "_get_outputs_from_graph")); });
  // The input side never takes own names; only outputs may.
  add_side(builder, "input", "_get_inputs_from_graph", "_get_input_shapes_from_graph", dtype_of);
  add_side(builder, "output", "_get_outputs_from_graph", "_get_output_shapes_from_graph", dtype_of,
           output_names);
}

}  // namespace orvane::frameworks::tensorflow_inferencer
