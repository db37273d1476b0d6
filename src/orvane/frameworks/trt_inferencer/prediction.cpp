// Prediction on a TRTInferencer: inputs normalised to the engine's input
// order and checked against its bindings before anything reaches the GPU,
// then handed to the runner synchronously, asynchronously or as a bare
// forward pass.
#include <string>

#include "binding/fast_function.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/trt_inferencer/members.hpp"

namespace orvane::frameworks::trt_inferencer {

namespace {

using binding::interned;
using binding::steal;

// Names of the per-call path, interned once: lookups with them skip hashing.
struct Names {
  PyObject* self = interned("self");
  PyObject* x = interned("x");
  PyObject* model = interned("model");
  PyObject* run = interned("run");
  PyObject* dtype = interned("dtype");
  PyObject* datatype = interned("datatype");
  PyObject* shape = interned("shape");
  PyObject* inputs_metadata = interned("inputs_metadata");
  PyObject* max_batch_size = interned("max_batch_size");
  PyObject* np = interned("np");
  PyObject* ndarray = interned("ndarray");
  // A one-item tuple ("x",) used as the keyword names when predict forwards no extra keywords. Its
  // reference is released from the holder, so it lives for the whole process.
  PyObject* x_only = steal(Py_BuildValue("(s)", "x")).release().ptr();
};

constexpr auto names = &binding::interned_names<Names>;

std::string text(py::handle value) {
  return py::str(value).cast<std::string>();
}

// Only the type's __name__ is read, so any class called Tensor, from whatever module, passes the
// Tensor checks below.
std::string class_name(py::handle value) {
  return text(py::type::of(value).attr("__name__"));
}

// A list of integers as "[3, 224, 224]".
std::string dims_text(const py::list& dims) {
  std::string result = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) result += ", ";
    result += text(dims[i]);
  }
  return result + "]";
}

// The marker list is rebuilt from _dynamic_batch_size_indicators on every call and searched with
// ==.
bool is_dynamic_marker(py::handle self, py::handle value) {
  return py::list(self.attr("_dynamic_batch_size_indicators")).contains(value);
}

// (first item, the other items as a list); a shape without items fails as
// unpacking `first, *rest = shape` would.
std::pair<py::object, py::list> split_shape(py::handle shape) {
  py::list items;
  for (py::handle d : shape) items.append(d);
  if (items.empty()) {
    binding::raise_builtin(PyExc_ValueError,
                           "not enough values to unpack (expected at least 1, got 0)");
  }
  py::list rest;
  for (size_t i = 1; i < items.size(); ++i) rest.append(items[i]);
  return {items[0], rest};
}

// Whether two shapes given as lists or tuples hold equal items, compared as
// `==` compares them; false for any other form, which the full check reads.
bool same_dimensions(py::handle given, py::handle expected) {
  // Only items are compared, so a list and a tuple with equal items match. For example, [1, 3]
  // against (1, 3) gives true, where == on the two would not. Empty or differently long shapes
  // give false, leaving them to the full check.
  const bool sequences = (PyTuple_Check(given.ptr()) || PyList_Check(given.ptr())) &&
                         (PyTuple_Check(expected.ptr()) || PyList_Check(expected.ptr()));
  if (!sequences) return false;
  const Py_ssize_t length = PySequence_Fast_GET_SIZE(given.ptr());
  if (length == 0 || length != PySequence_Fast_GET_SIZE(expected.ptr())) return false;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const int equal = PyObject_RichCompareBool(PySequence_Fast_GET_ITEM(given.ptr(), i),
                                               PySequence_Fast_GET_ITEM(expected.ptr(), i), Py_EQ);
    // A comparison that raises propagates its Python error rather than counting as unequal.
    if (equal < 0) throw py::error_already_set();
    if (!equal) return false;
  }
  return true;
}

void require_batch_within_maximum(py::handle self, py::handle input_batch) {
  py::object max_batch = binding::attribute(self.ptr(), names().max_batch_size);
  // A None maximum turns the check off; otherwise Python's > decides. For example, a batch of 16
  // with a maximum of 8 raises MaxBatchSizeExceededError.
  if (!max_batch.is_none() && py::reinterpret_borrow<py::object>(input_batch) > max_batch) {
    this_module.raise("MaxBatchSizeExceededError", "Batch size [" + text(input_batch) +
                                                       "] exceeds maximum allowed by model [" +
                                                       text(max_batch) + "]");
  }
}

// Checks one input against its binding metadata, dtype first and shape second, so an input wrong
// in both reports the dtype.
void verify_one(py::handle self, py::handle input, py::handle meta) {
  py::object dtype = binding::attribute(input.ptr(), names().dtype);
  py::object expected_dtype = binding::attribute(meta.ptr(), names().datatype);
  // A torch tensor's dtype ("torch.float32") names the expected numpy type.
  if (!dtype.equal(expected_dtype) &&
      !(class_name(input) == "Tensor" &&
        py::str(dtype).attr("endswith")(py::str(expected_dtype)).cast<bool>())) {
    this_module.raise("DTypeError", "Expected input dtype [" + text(expected_dtype) + "], got [" +
                                        text(dtype) + "]");
  }
  py::object given_shape = binding::attribute(input.ptr(), names().shape);
  py::object expected_shape = binding::attribute(meta.ptr(), names().shape);
  // The usual case, every dimension as declared, leaves only the maximum.
  if (same_dimensions(given_shape, expected_shape)) {
    // Index 0 exists here because same_dimensions only returns true for non-empty sequences.
    require_batch_within_maximum(self, PySequence_Fast_GET_ITEM(given_shape.ptr(), 0));
    return;
  }
  // Either shape being empty raises ValueError here, as unpacking would.
  auto [input_batch, input_shape] = split_shape(given_shape);
  auto [meta_batch, meta_shape] = split_shape(expected_shape);
  // A differing batch is accepted only when the metadata's batch is one of the dynamic markers.
  // For example, an input of (4, 3, 224, 224) against metadata (8, 3, 224, 224) raises
  // InvalidStaticBatchSize unless 8 is a marker.
  if (!input_batch.equal(meta_batch) && !is_dynamic_marker(self, meta_batch)) {
    this_module.raise("InvalidStaticBatchSize", "Expected batch size [" + text(meta_batch) +
                                                    "], got [" + text(input_batch) + "]");
  }
  require_batch_within_maximum(self, input_batch);
  if (meta_shape.equal(input_shape)) return;
  // Each dimension is compared, static ones must match; a missing or extra
  // dimension is a mismatch too.
  const size_t length = std::max(meta_shape.size(), input_shape.size());
  // A position present in only one shape fails unless the metadata marks it dynamic. For example,
  // metadata [3, 224, 224] against input [3, 224] fails at position 2, and the message shows both
  // lists in full.
  for (size_t i = 0; i < length; ++i) {
    if (i < meta_shape.size() && is_dynamic_marker(self, meta_shape[i])) continue;
    if (i < meta_shape.size() && i < input_shape.size() && meta_shape[i].equal(input_shape[i]))
      continue;
    this_module.raise("InvalidInputDimensions", "Expected input shape " + dims_text(meta_shape) +
                                                    ", got " + dims_text(input_shape));
  }
}

}  // namespace

// Normalises x to a list in input order, checking its type in turn. A list is returned as the same
// object, and a numpy array or anything whose class is named Tensor is wrapped in a one-item list.
// A mapping becomes a list ordered by inputs_metadata. Any other type, a tuple included, raises
// InputTypeError.
py::list input_handler(py::object self, py::object x) {
  if (py::isinstance<py::list>(x)) return x;
  if (py::isinstance(x,
                     binding::attribute(this_module.global(names().np).ptr(), names().ndarray))) {
    py::list wrapped;
    wrapped.append(x);
    return wrapped;
  }
  if (py::isinstance(x, py::module_::import("collections.abc").attr("Mapping")) ||
      py::isinstance<py::dict>(x)) {
    py::list ordered;
    py::object lookup = this_module.global("safe_lookup");
    // Values are looked up by each input's name through safe_lookup, so the mapping's own key
    // order does not matter and keys naming no input are left out.
    for (py::handle meta : self.attr("inputs_metadata"))
      ordered.append(lookup(x, meta.attr("name")));
    return ordered;
  }
  if (class_name(x) == "Tensor") {
    py::list wrapped;
    wrapped.append(x);
    return wrapped;
  }
  // The message shows Union[np.ndarray, List, Dict] as the supported types.
  py::object declared = this_module.global(
      "Union")[py::make_tuple(this_module.global("np").attr("ndarray"), this_module.global("List"),
                              this_module.global("Dict"))];
  this_module.raise("InputTypeError",
                    "Supported input types: " + text(declared) + ", got " + class_name(x));
}

// Pairs inputs with metadata by position: inputs beyond the metadata's count are not checked, and
// when there are fewer inputs, only those given are checked. x is returned unchanged.
py::object verify_inputs(py::object self, py::object x) {
  py::list metadata = binding::attribute(self.ptr(), names().inputs_metadata);
  size_t position = 0;
  for (py::handle input : x) {
    if (position >= metadata.size()) break;
    verify_one(self, input, metadata[position++]);
  }
  return x;
}

namespace {

// The class's own input members: while an instance still uses them, a call
// runs them directly, without the method dispatch.
binding::OwnMember own_input_handler{"_input_handler"};
binding::OwnMember own_verify_inputs{"verify_inputs"};

// predict(self, x, **kwargs)
py::object fast_predict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Binds self and x from positional or keyword arguments; every other keyword ends up in
  // extra_names and extra_values for the runner.
  PyObject* const parameters[] = {names().self, names().x};
  binding::FastArguments bound =
      binding::bind_fast_arguments("predict", parameters, 2, args, nargs, kwnames);
  if (!bound.slots[0]) binding::raise_missing_argument("predict", "self");
  if (!bound.slots[1]) binding::raise_missing_argument("predict", "x");
  py::object self = py::reinterpret_borrow<py::object>(bound.slots[0]);
  py::object x = py::reinterpret_borrow<py::object>(bound.slots[1]);

  py::object inputs;
  // A replacement comes back only when the instance or a subclass overrides the member, and it is
  // then called with x; otherwise the C++ function runs directly.
  py::object handler = own_input_handler.replacement(self.ptr());
  inputs = handler ? handler(x) : py::object(input_handler(self, x));
  py::object verify = own_verify_inputs.replacement(self.ptr());
  if (verify) {
    // Whatever the replacement returns is ignored; the handler's result is what reaches the
    // runner.
    verify(inputs);
  } else {
    verify_inputs(self, inputs);
  }

  // model.run(x=inputs, **kwargs), the keywords in call order.
  py::object runner = binding::attribute(self, names().model);
  // Builds the vectorcall for runner.run with the runner as the only positional argument, then
  // keyword values in the order of the names tuple. For example, predict(a, stream=s) gives names
  // ("x", "stream") and values [runner, inputs, s].
  std::vector<PyObject*> call{runner.ptr(), inputs.ptr()};
  py::object keywords = py::reinterpret_borrow<py::object>(names().x_only);
  if (!bound.extra_names.empty()) {
    py::tuple all(bound.extra_names.size() + 1);
    all[0] = py::reinterpret_borrow<py::object>(names().x);
    for (size_t i = 0; i < bound.extra_names.size(); ++i) {
      all[i + 1] = py::reinterpret_borrow<py::object>(bound.extra_names[i]);
      call.push_back(bound.extra_values[i]);
    }
    keywords = all;
  }
  return binding::vectorcall_method(names().run, call.data(), 1, keywords.ptr());
}

}  // namespace

py::object predict_function() {
  return base_inferencer::predict_function<&fast_predict>(
      kModule,
      "Runs the engine on x (an array, a list of arrays or a dict by input name) and returns its "
      "outputs in new arrays (CUDA tensors for GPU output) that later calls leave unchanged.",
      base_inferencer::PredictParameters::kRequiredX);
}

// Must be called with the built class before predictions so the fast path can tell the class's own
// members from replacements.
void remember_own_members(py::handle cls) {
  own_input_handler.remember(cls);
  own_verify_inputs.remember(cls);
}

// Unlike predict, this looks up _input_handler and verify_inputs on the instance on each call, so
// overrides always apply. The runner's _async_forward_pass result is returned unchanged.
py::object predict_async(py::object self, py::object x, py::kwargs kwargs) {
  py::list inputs = self.attr("_input_handler")(x);
  self.attr("verify_inputs")(inputs);
  return self.attr("model").attr("_async_forward_pass")("x"_a = inputs, **kwargs);
}

// x and extra keywords are not read. With synchronize truthy, the handle is waited on and the wait
// result is returned. Otherwise the pending handle is returned, which the async benchmark loop
// queues and waits on later.
py::object forward_pass(py::object self, py::object, py::object synchronize, py::kwargs) {
  py::object handle = self.attr("model").attr("_forward_pass")("synchronize"_a = synchronize);
  if (py::bool_(synchronize)) return handle.attr("wait")();
  return handle;
}

py::object get_timer(py::object self) {
  return this_module.global("get_timer")(self.attr("_inference_hardware"),
                                         "stream"_a = self.attr("model").attr("default_stream"));
}

}  // namespace orvane::frameworks::trt_inferencer
