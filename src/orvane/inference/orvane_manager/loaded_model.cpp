// LoadedModel: the caller's handle of one loaded model. It builds its back-end
// once through a zero-argument initializer and forwards every call to it
// unchanged; the back-end is looked up anew on each call.
#include "binding/class_builder.hpp"
#include "binding/python_calls.hpp"
#include "orvane/inference/orvane_manager/orvane_manager.hpp"

namespace orvane::manager {

namespace {

using binding::call_with_keywords;
using binding::ClassBuilder;
using binding::import_attr;
using binding::raise_from;
using binding::text_of;

// Stored under the name a class-private `__inferencer` gets; the benchmark
// tool reads the back-end through it.
constexpr const char* kBackend = "_LoadedModel__inferencer";

py::object backend_of(py::handle self) {
  return self.attr(kBackend);
}

py::object builtin(const char* name) {
  return import_attr("builtins", name);
}

void init(py::object self, py::object inferencer_initializer) {
  try {
    py::object backend = inferencer_initializer();
    py::setattr(self, kBackend, backend);
  } catch (py::error_already_set& error) {
    // Keyboard interrupts and exits pass through unwrapped.
    if (!error.matches(PyExc_Exception)) throw;
    py::str message = py::str("Failed to load the model with arguments: ") +
                      py::str(inferencer_initializer) +
                      py::str(manager_global("os").attr("linesep")) +
                      py::str("Caught Exception: ") + py::str(error.value());
    raise_from(manager_global("OrvaneError"), message, error.value());
  }
}

py::object open_in_netron(py::object self) {
  try {
    py::object netron = py::module_::import("netron");
    netron.attr("start")(backend_of(self).attr("checkpoint_file"));
    builtin("input")("Click any key to stop netron...");
    netron.attr("stop")();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    builtin("print")(py::str("Netron package could not be found. You can install netron using:") +
                     py::str(manager_global("os").attr("linesep")) +
                     py::str("python3 -m pip install netron"));
  }
  return py::none();
}

py::object forwarding_property(const char* name, const char* doc, bool settable) {
  std::string attribute = name;
  py::cpp_function getter(
      [attribute](py::object self) { return backend_of(self).attr(attribute.c_str()); },
      py::name(name));
  py::object setter = py::none();
  if (settable) {
    setter = py::cpp_function(
        [attribute](py::object self, py::object value) {
          py::setattr(backend_of(self), attribute.c_str(), value);
        },
        py::name(name));
  }
  py::object documentation = doc ? py::object(py::str(doc)) : py::object(py::none());
  return builtin("property")(getter, setter, py::none(), documentation);
}

py::str text_form(py::object self) {
  py::object backend = backend_of(self);
  return py::str("<") + py::str(py::type::of(backend).attr("__name__")) + py::str(" from ") +
         text_of(backend.attr("_checkpoint_file")) + py::str(">");
}

}  // namespace

py::object build_loaded_model(py::object warmup_calls_default) {
  // Docstrings hold the documentation text alone, without generated signatures.
  py::options options;
  options.disable_function_signatures();

  py::none none;
  ClassBuilder builder(kManagerModule, "LoadedModel");
  builder.doc("Wraps the BaseInferencer functionality for easier management and concurrency.");
  builder.method("__init__", &init, py::arg("inferencer_initializer"));
  builder.method(
      "__call__",
      [](py::object self, py::object x, py::kwargs kwargs) {
        return backend_of(self).attr("predict")(x, **kwargs);
      },
      py::arg("x"));
  builder.method("open_in_netron", &open_in_netron);
  builder.attr("static_batch_size",
               forwarding_property("static_batch_size",
                                   "The provided static batch size of the model. None for dynamic "
                                   "model.",
                                   true));
  builder.attr(
      "input_dims",
      forwarding_property("input_dims", "The provided input dimensions of the model.", true));
  builder.attr("example_inputs", forwarding_property("example_inputs", nullptr, false));
  builder.attr("legend", forwarding_property("legend", nullptr, false));
  builder.method(
      "predict",
      // The pre- and post-processing callables are accepted and not used.
      [](py::object self, py::object x, py::object, py::object, py::kwargs kwargs) {
        return backend_of(self).attr("predict")(py::arg("x") = x, **kwargs);
      },
      py::arg("x") = none, py::arg("x_preprocess_function") = none,
      py::arg("x_postprocess_function") = none,
      py::doc("Runs a forward pass on the model with the given input 'x'."));
  builder.method(
      "predict_async",
      [](py::object self, py::object x, py::kwargs kwargs) {
        return backend_of(self).attr("predict_async")(py::arg("x") = x, **kwargs);
      },
      py::arg("x") = none);
  builder.method(
      "benchmark",
      [](py::object self, py::object batch_size, py::object input_dims, py::object duration_sec,
         py::object repetitions, py::object warmup_calls, py::object include_io, py::object dtype,
         py::kwargs kwargs) {
        py::dict keywords;
        keywords["batch_size"] = batch_size;
        keywords["repetitions"] = repetitions;
        keywords["duration_sec"] = duration_sec;
        keywords["input_dimensions"] = input_dims;
        keywords["warmup_calls"] = warmup_calls;
        keywords["include_io"] = include_io;
        keywords["dtype"] = dtype;
        return call_with_keywords(backend_of(self).attr("benchmark"), keywords, kwargs);
      },
      py::arg("batch_size"), py::arg("input_dims") = none, py::arg("duration_sec") = none,
      py::arg("repetitions") = none, py::arg("warmup_calls") = warmup_calls_default,
      py::arg("include_io") = py::bool_(true), py::arg("dtype") = none);
  builder.method("get_layers_profile_dataframe", [](py::object self) {
    return backend_of(self).attr("get_layers_profile_dataframe")();
  });
  builder.method(
      "get_bottlenecks",
      [](py::object self, py::object num_layers) {
        return backend_of(self).attr("get_bottlenecks")(py::arg("num_layers") = num_layers);
      },
      py::arg("num_layers"));
  builder.method("__str__", &text_form);
  builder.method("__repr__", [](py::object self) { return py::str(self); });
  return builder.build();
}

}  // namespace orvane::manager
