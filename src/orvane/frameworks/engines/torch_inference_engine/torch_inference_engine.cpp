// orvane.frameworks.engines.torch_inference_engine: the numpy/torch element
// type tables and TorchInferenceEngine, the abstract back-end for a model
// held as a torch module. Importing the module imports torch (unguarded: the
// back-end modules that import this one turn a missing torch into
// PluginDependencyError). Only load_torch_model is left to the back-ends.
#include <utility>

#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/engines/torch_inference_engine/members.hpp"

namespace orvane::frameworks::engines::torch_inference_engine {

namespace {

using binding::ClassBuilder;

constexpr const char* kClassDoc =
    "TorchInferencerEngine - Torch Inferncer Abstract base class for PyTorch and TorchScript";
constexpr const char* kLoadHookDoc =
    "An Abstract method for the inheriting classes to implement the model loading, depends on "
    "the saved format.\n"
    ":param checkpoint_file: The checkpoint path to load from\n"
    ":return:";
constexpr const char* kInputDtypeDoc =
    "fetch_model_input_dtype - returns the input dtype directly from the model,\n"
    "in case we know how to do so.";

// Element types that numpy and torch share, by the name each gives them. The
// boolean row is numpy's bool_ (the scalar type numpy arrays of booleans
// carry), paired with torch's bool.
constexpr std::pair<const char*, const char*> kDtypeRows[] = {
    {"bool_", "bool"},          {"uint8", "uint8"},           {"int8", "int8"},
    {"int16", "int16"},         {"int32", "int32"},           {"int64", "int64"},
    {"float16", "float16"},     {"float32", "float32"},       {"float64", "float64"},
    {"complex64", "complex64"}, {"complex128", "complex128"},
};

// Needs `np` and `torch` already bound in `m`. numpy type objects are the keys of the forward
// table, and torch dtypes the values.
void bind_dtype_tables(py::module_& m) {
  py::object np = m.attr("np");
  py::object torch = m.attr("torch");
  py::dict numpy_to_torch;
  for (const auto& [numpy_name, torch_name] : kDtypeRows) {
    py::object numpy_type = np.attr(numpy_name);
    numpy_to_torch[numpy_type] = torch.attr(torch_name);
  }
  m.attr("numpy_to_torch_dtype_dict") = numpy_to_torch;
  py::dict torch_to_numpy;
  // The reverse table comes from the forward one, so the two are exact inverses; each torch name
  // appears once in kDtypeRows, so no key is overwritten.
  for (auto item : numpy_to_torch) torch_to_numpy[item.second] = item.first;
  m.attr("torch_to_numpy_dtype_dict") = torch_to_numpy;
}

// Assembles the abstract engine class on BaseInferencer and ABC, both read from `m`, so they must
// be bound before this runs; load_torch_model is the member left abstract, and its body only
// raises NotImplementedError.
py::object build_class(py::module_& m) {
  auto none = py::none();
  ClassBuilder builder(kModule, "TorchInferenceEngine");
  builder.base(m.attr("BaseInferencer")).base(m.attr("ABC")).doc(kClassDoc);
  // checkpoint_file and inference_hardware are required here, whereas the back-end subclasses
  // default inference_hardware to None; predict is added as a fast builtin, not through pybind11's
  // dispatch.
  builder
      .method("__init__", &init, py::arg("checkpoint_file"), py::arg("inference_hardware"),
              py::arg("input_dims") = none, py::arg("static_batch_size") = none,
              py::arg("logging_verbosity") = none,
              py::doc("Load the model from a torch.nn.Module class or object, or from a "
                      "checkpoint file read by load_torch_model."))
      .method("_assert_loaded_successfully", &assert_loaded_successfully)
      .method("_load_model", &load_model)
      .method("set_device", &set_device, py::arg("new_device"),
              py::doc("Move the model to `new_device`; later inputs are placed there too."))
      .abstract_method(
          "load_torch_model",
          [](py::object, py::object) { binding::raise_builtin(PyExc_NotImplementedError); },
          py::arg("checkpoint_file"), py::doc(kLoadHookDoc))
      .fast_method("predict", predict_function())
      .method("_dispose_all_resources", &dispose_all_resources);
  // The lambda reads torch.__version__ from the module global each time it is called rather than
  // capturing it now.
  base_inferencer::add_framework_identity(builder, this_module, "PYTORCH", [] {
    return py::object(this_module.global("torch").attr("__version__"));
  });
  // fetch_model_input_dtype returns the numpy types of the first _num_inputs parameters;
  // fetch_model_input_dimensions prefers the input_dims given at construction.
  builder.method("fetch_model_input_dtype", &model_input_dtype, py::doc(kInputDtypeDoc))
      .method("fetch_model_input_dimensions", &model_input_dimensions,
              py::doc("The input dimensions given at construction, or else the shapes of the "
                      "model's first parameters, one per input."))
      .method("_get_model_size", &model_size,
              py::doc("The size of the model's parameters and buffers in MiB."));
  return builder.build();
}

}  // namespace

}  // namespace orvane::frameworks::engines::torch_inference_engine

// Order matters here: bind_dtype_tables reads np and torch from `m`, and build_class reads
// BaseInferencer and ABC from it.
ORVANE_MODULE("orvane.frameworks.engines.torch_inference_engine", m) {
  namespace py = pybind11;
  using orvane::binding::PythonModule;
  using namespace orvane::frameworks::engines::torch_inference_engine;
  // Bound first so that this_module.global lookups, made while building the class and later by the
  // members, read this module's namespace.
  this_module.bind(m);
  PythonModule("abc").import_into(m, {"abstractmethod", "ABC"});
  orvane::frameworks::base_inferencer::import_backend_globals(
      m, {{"List", "Tuple", "Union"},
          {"ModelFrameworkRuntimeError", "ModelValueError", "OrvaneError"}});
  // Must precede bind_dtype_tables, which reads torch.bool and the other element types from this
  // global.
  m.attr("torch") = py::module_::import("torch");
  bind_dtype_tables(m);
  // Published as a module global, which the back-end modules import and subclass.
  m.attr("TorchInferenceEngine") = build_class(m);
}
