// LoadedModel: the caller's handle of one loaded model. It builds its back-end
// once through a zero-argument initializer and forwards every call to it
// unchanged; the back-end is looked up anew on each call.
#include <algorithm>
#include <string>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/fast_function.hpp"
#include "binding/python_calls.hpp"
#include "orvane/inference/orvane_manager/members.hpp"

namespace orvane::inference::orvane_manager {

namespace {

using binding::builtin;
using binding::call_with_keywords;
using binding::ClassBuilder;
using binding::raise_from;
using binding::text_of;

// Stored under the name a class-private `__inferencer` gets; the benchmark
// tool reads the back-end through it.
constexpr const char* kBackend = "_LoadedModel__inferencer";

// The attribute is looked up on every call, so replacing the back-end attribute takes effect
// immediately.
py::object backend_of(py::handle self) {
  return self.attr(kBackend);
}

// The prediction forwards run on every inference, so they are fast builtins:
// pybind11's argument dispatch would cost more than the forwarding itself.
struct Names {
  // Each name is interned once and reused as a keyword or attribute key on the fast paths.
  PyObject* backend = binding::interned(kBackend);
  PyObject* predict = binding::interned("predict");
  PyObject* x = binding::interned("x");
  PyObject* x_preprocess_function = binding::interned("x_preprocess_function");
  PyObject* x_postprocess_function = binding::interned("x_postprocess_function");
  PyObject* self = binding::interned("self");
  // The keyword names of a forward that passes `x` alone by keyword.
  PyObject* x_only = binding::steal(PyTuple_Pack(1, x)).release().ptr();
};

constexpr auto names = &binding::interned_names<Names>;

// backend.predict(*positional, **extra), looked up on the back-end now.
// `call` holds a free slot, the back-end and then the arguments.
py::object call_backend_predict(PyObject* self, std::vector<PyObject*>& call, size_t positional,
                                PyObject* kwnames) {
  // The back-end is fetched anew on every forward call.
  py::object backend = binding::attribute(self, names().backend);
  // Slot 1 receives the back-end, and the call starts from there, so the back-end is the receiver
  // and is counted as one extra positional argument. For example, __call__ passes positional=1,
  // giving two positional entries: the back-end and x.
  call[1] = backend.ptr();
  return binding::vectorcall_method(names().predict, call.data() + 1, positional + 1, kwnames);
}

// The keyword names of a forward: `first` (when not null), then `rest`.
py::object keyword_names(PyObject* first, const std::vector<PyObject*>& rest) {
  // The offset is 1 when `first` occupies slot 0 of the tuple, and 0 otherwise.
  const Py_ssize_t offset = first ? 1 : 0;
  py::object tuple = binding::steal(PyTuple_New(offset + static_cast<Py_ssize_t>(rest.size())));
  if (first) {
    Py_INCREF(first);
    PyTuple_SET_ITEM(tuple.ptr(), 0, first);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    // PyTuple_SET_ITEM steals a reference, so each name is INCREF'd first. The tuple then owns its
    // own references.
    Py_INCREF(rest[i]);
    PyTuple_SET_ITEM(tuple.ptr(), offset + static_cast<Py_ssize_t>(i), rest[i]);
  }
  return tuple;
}

// predict(self, x=None, x_preprocess_function=None, x_postprocess_function=None, **kwargs):
// the back-end's predict with `x` by keyword (also when none) and the other
// keywords. The pre- and post-processing callables are accepted and not used.
py::object predict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Names& n = names();
  PyObject* const parameters[] = {n.self, n.x, n.x_preprocess_function, n.x_postprocess_function};
  // self, x and the two processing callables are bound to their slots. Any other keyword lands in
  // extra_names/extra_values.
  binding::FastArguments bound =
      binding::bind_fast_arguments("predict", parameters, 4, args, nargs, kwnames);
  if (!bound.slots[0]) binding::raise_missing_argument("predict", "self");
  // A missing x is passed explicitly as None.
  PyObject* x = bound.slots[1] ? bound.slots[1] : Py_None;

  // The layout is [free slot, back-end, x, extra values…]. Slot 1 is filled inside
  // call_backend_predict.
  std::vector<PyObject*> call(3 + bound.extra_values.size());
  call[2] = x;
  std::copy(bound.extra_values.begin(), bound.extra_values.end(), call.begin() + 3);
  // With positional=0, x goes by keyword. For example, predict(arr, batch=2) builds [_, backend,
  // arr, 2] with keyword names ("x", "batch"). With no extras it uses the shared ("x",).
  if (bound.extra_names.empty()) return call_backend_predict(bound.slots[0], call, 0, n.x_only);
  py::object names_tuple = keyword_names(n.x, bound.extra_names);
  return call_backend_predict(bound.slots[0], call, 0, names_tuple.ptr());
}

// __call__(self, x, **kwargs): the back-end's predict with `x` by position,
// even when it was given by keyword.
py::object call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Names& n = names();
  PyObject* const parameters[] = {n.self, n.x};
  binding::FastArguments bound =
      binding::bind_fast_arguments("__call__", parameters, 2, args, nargs, kwnames);
  if (!bound.slots[0]) binding::raise_missing_argument("__call__", "self");
  // Unlike predict, x is required here.
  if (!bound.slots[1]) binding::raise_missing_argument("__call__", "x");

  std::vector<PyObject*> call(3 + bound.extra_values.size());
  // x is placed as a positional argument, so the back-end receives predict(x, **extras) even when
  // the caller wrote x=…
  call[2] = bound.slots[1];
  std::copy(bound.extra_values.begin(), bound.extra_values.end(), call.begin() + 3);
  if (bound.extra_names.empty()) return call_backend_predict(bound.slots[0], call, 1, nullptr);
  py::object names_tuple = keyword_names(nullptr, bound.extra_names);
  return call_backend_predict(bound.slots[0], call, 1, names_tuple.ptr());
}

// Builds the back-end once. Any Exception is re-raised as OrvaneError, with the original error as
// its cause and the initializer's str in the message. The back-end attribute is set only when the
// initializer succeeds.
void init(py::object self, py::object inferencer_initializer) {
  try {
    py::object backend = inferencer_initializer();
    py::setattr(self, kBackend, backend);
  } catch (py::error_already_set& error) {
    // Keyboard interrupts and exits pass through unwrapped.
    if (!error.matches(PyExc_Exception)) throw;
    py::str message = py::str("Failed to load the model with arguments: ") +
                      py::str(inferencer_initializer) +
                      py::str(this_module.global("os").attr("linesep")) +
                      py::str("Caught Exception: ") + py::str(error.value());
    raise_from(this_module.global("OrvaneError"), message, error.value());
  }
}

py::object open_in_netron(py::object self) {
  try {
    py::object netron = py::module_::import("netron");
    // The back-end's `checkpoint_file` is opened. Execution then blocks on input() until the user
    // presses a key.
    netron.attr("start")(backend_of(self).attr("checkpoint_file"));
    builtin("input")("Click any key to stop netron...");
    netron.attr("stop")();
  } catch (py::error_already_set& error) {
    // ImportError, which includes ModuleNotFoundError, prints install instructions instead of
    // propagating.
    if (!error.matches(PyExc_ImportError)) throw;
    builtin("print")(py::str("Netron package could not be found. You can install netron using:") +
                     py::str(this_module.global("os").attr("linesep")) +
                     py::str("python3 -m pip install netron"));
  }
  return py::none();
}

// Creates a Python property whose getter, and optional setter, read and write the same-named
// attribute on the back-end at access time. Without a setter, assignment raises AttributeError.
py::object forwarding_property(ClassBuilder& builder, const char* name, const char* doc,
                               bool settable) {
  // The attribute name is copied into a std::string so that each lambda owns its own copy of the
  // name.
  std::string attribute = name;
  py::object getter = builder.make_method(
      name, [attribute](py::object self) { return backend_of(self).attr(attribute.c_str()); });
  py::object setter = py::none();
  if (settable) {
    setter = builder.make_method(name, [attribute](py::object self, py::object value) {
      py::setattr(backend_of(self), attribute.c_str(), value);
    });
  }
  // A null doc becomes None, so the property falls back to the getter's docstring.
  py::object documentation = doc ? py::object(py::str(doc)) : py::object(py::none());
  return builtin("property")(getter, setter, py::none(), documentation);
}

// Produces, for example, "<TRTInferencer from model.engine>". It reads the back-end's
// `_checkpoint_file`, whereas open_in_netron reads `checkpoint_file`.
py::str text_form(py::object self) {
  py::object backend = backend_of(self);
  return py::str("<") + py::str(py::type::of(backend).attr("__name__")) + py::str(" from ") +
         text_of(backend.attr("_checkpoint_file")) + py::str(">");
}

}  // namespace

// The warm-up default is supplied by the caller and fixed for the class at build time.
py::object build_loaded_model(py::object warmup_calls_default) {
  py::none none;
  ClassBuilder builder(kManagerModule, "LoadedModel");
  builder.doc("Wraps the BaseInferencer functionality for easier management and concurrency.");
  builder.method("__init__", &init, py::arg("inferencer_initializer"),
                 py::doc("Builds the back-end once by calling `inferencer_initializer`."));
  builder.fast_method("__call__", binding::fast_function<&call>(
                                      "__call__",
                                      "__call__($self, x, **kwargs)\n--\n\n"
                                      "Runs a forward pass on the model; the same as predict(x).",
                                      kManagerModule));
  builder.method("open_in_netron", &open_in_netron,
                 py::doc("Opens the checkpoint in the netron model viewer until a key is "
                         "pressed."));
  // Only static_batch_size and input_dims are settable. Assigning either one writes through to the
  // back-end.
  builder.attr("static_batch_size",
               forwarding_property(builder, "static_batch_size",
                                   "The provided static batch size of the model. None for dynamic "
                                   "model.",
                                   true));
  builder.attr("input_dims",
               forwarding_property(builder, "input_dims",
                                   "The provided input dimensions of the model.", true));
  builder.attr("example_inputs",
               forwarding_property(builder, "example_inputs",
                                   "A batch of example inputs for the model, as predict takes "
                                   "them.",
                                   false));
  builder.attr("legend", forwarding_property(builder, "legend",
                                             "The model's legend: its path, inputs, outputs, "
                                             "hardware and framework.",
                                             false));
  builder.fast_method("predict", (binding::fast_function<&predict>(
                                     "predict",
                                     "predict($self, x=None, x_preprocess_function=None, "
                                     "x_postprocess_function=None, **kwargs)\n--\n\n"
                                     "Runs a forward pass on the model with the given input 'x'.",
                                     kManagerModule)));
  // x is passed by keyword. A back-end without predict_async raises AttributeError.
  builder.method(
      "predict_async",
      [](py::object self, py::object x, py::kwargs kwargs) {
        return backend_of(self).attr("predict_async")(py::arg("x") = x, **kwargs);
      },
      py::arg("x") = none,
      py::doc("Starts an asynchronous forward pass where the back-end offers one."));
  builder.method(
      "benchmark",
      [](py::object self, py::object batch_size, py::object input_dims, py::object duration_sec,
         py::object repetitions, py::object warmup_calls, py::object include_io, py::object dtype,
         py::kwargs kwargs) {
        using namespace py::literals;
        // input_dims is renamed to the back-end's `input_dimensions` keyword.
        py::dict keywords("batch_size"_a = batch_size, "repetitions"_a = repetitions,
                          "duration_sec"_a = duration_sec, "input_dimensions"_a = input_dims,
                          "warmup_calls"_a = warmup_calls, "include_io"_a = include_io,
                          "dtype"_a = dtype);
        // Unknown keywords are merged in after the named ones and passed through unchanged.
        return call_with_keywords(backend_of(self).attr("benchmark"), keywords, kwargs);
      },
      py::arg("batch_size"), py::arg("input_dims") = none, py::arg("duration_sec") = none,
      py::arg("repetitions") = none, py::arg("warmup_calls") = warmup_calls_default,
      py::arg("include_io") = py::bool_(true), py::arg("dtype") = none,
      py::doc("Benchmarks the model's latency, throughput and memory for `batch_size`."));
  builder.method(
      "get_layers_profile_dataframe",
      [](py::object self) { return backend_of(self).attr("get_layers_profile_dataframe")(); },
      py::doc("A table of the time spent in every layer of the model."));
  builder.method(
      "get_bottlenecks",
      [](py::object self, py::object num_layers) {
        return backend_of(self).attr("get_bottlenecks")(py::arg("num_layers") = num_layers);
      },
      py::arg("num_layers"), py::doc("The `num_layers` most time-consuming layers of the model."));
  builder.method("__str__", &text_form);
  // repr gives the same text as str.
  builder.method("__repr__", [](py::object self) { return py::str(self); });
  return builder.build();
}

}  // namespace orvane::inference::orvane_manager
