// TF2Inferencer.predict: the loaded object is called with the caller's own
// objects (nothing is copied or converted on the way in), and every tensor of
// the result is turned into a numpy array once, keeping lists and dicts. A
// SavedModel whose root object cannot be called (what Keras' own export
// writes) is called through its serving signature instead, which takes its
// inputs by name. predict is a fast builtin: per call it reads `model`, makes
// one call into TensorFlow and walks the result natively unless
// `_map_tensors` has been replaced.
#include <string>
#include <vector>

#include "binding/fast_function.hpp"
#include "binding/raising.hpp"
#include "orvane/frameworks/base_inferencer/backend_support.hpp"
#include "orvane/frameworks/tensorflow_inferencer/members.hpp"

namespace orvane::frameworks::tensorflow_inferencer {

namespace {

using binding::attribute;
using binding::interned;
using binding::steal;

// Attribute names, interned once: lookups with them skip hashing.
struct Names {
  PyObject* self = interned("self");
  PyObject* x = interned("x");
  PyObject* model = interned("model");
  PyObject* numpy = interned("numpy");
  PyObject* serving_signature = interned("_TF2Inferencer__get_serving_default_signature");
  PyObject* structured_input_signature = interned("structured_input_signature");
};

constexpr auto names = &binding::interned_names<Names>;

// The class's own _map_tensors, kept when the class is built: while an
// instance still uses it, predict maps the result natively instead.
binding::OwnMember own_map_tensors{"_map_tensors"};

// The leaf converter handed to a replaced _map_tensors: tensor.numpy(). Made
// under the GIL on first use and kept for the life of the process.
py::object to_numpy() {
  static const py::object* kept =
      new py::object(py::cpp_function([](py::object tensor) { return tensor.attr("numpy")(); },
                                      py::name("to_numpy"), py::arg("tensor")));
  return *kept;
}

py::object leaf_to_numpy(PyObject* tensor) {
  return binding::call_method(tensor, names().numpy);
}

// What _map_tensors(to_numpy, tensors) gives, built natively.
py::object tensors_to_numpy(PyObject* tensors) {
  if (PyList_Check(tensors) || PyTuple_Check(tensors)) {
    py::object items = steal(PySequence_Fast(tensors, "a list or tuple"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    py::object mapped = steal(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      py::object item = tensors_to_numpy(PySequence_Fast_GET_ITEM(items.ptr(), i));
      PyList_SET_ITEM(mapped.ptr(), i, item.release().ptr());
    }
    return mapped;
  }
  if (PyDict_CheckExact(tensors)) {
    py::dict mapped;
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(tensors, &position, &key, &value)) {
      py::object held = py::reinterpret_borrow<py::object>(value);
      binding::set_item(mapped, key, tensors_to_numpy(held.ptr()));
    }
    return std::move(mapped);
  }
  if (PyDict_Check(tensors)) {
    py::dict mapped;
    for (py::handle pair : py::reinterpret_borrow<py::object>(tensors).attr("items")()) {
      py::object value = pair[py::int_(1)];
      mapped[pair[py::int_(0)]] = tensors_to_numpy(value.ptr());
    }
    return std::move(mapped);
  }
  return leaf_to_numpy(tensors);
}

// x as the model's positional inputs: none, one array, or the items of x.
py::object positional_inputs(PyObject* x) {
  if (x == Py_None) return steal(PyTuple_New(0));
  if (base_inferencer::is_ndarray(x)) return steal(PyTuple_Pack(1, x));
  if (PyTuple_CheckExact(x)) return py::reinterpret_borrow<py::object>(x);
  return steal(PySequence_Tuple(x));
}

// Calls `function` with `positional` items, then the named values of `names`
// in the given order.
py::object call(PyObject* function, const std::vector<PyObject*>& arguments, size_t positional,
                const std::vector<PyObject*>& keyword_names) {
  py::object kwnames;
  if (!keyword_names.empty()) {
    kwnames = steal(PyTuple_New(static_cast<Py_ssize_t>(keyword_names.size())));
    for (size_t i = 0; i < keyword_names.size(); ++i) {
      PyTuple_SET_ITEM(kwnames.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(keyword_names[i]));
    }
  }
  return binding::vectorcall(function, arguments.data(), positional, kwnames.ptr());
}

// The names of the signature's inputs, in the order the back-end lists them.
py::list signature_input_names(PyObject* signature) {
  py::object parts = attribute(signature, names().structured_input_signature);
  return keys_by_name(parts[py::int_(1)]);
}

// The signature's result by output name, in the order the back-end lists
// the outputs: the runtime hands its map back in no fixed order.
py::object outputs_in_listed_order(py::object outputs) {
  if (!PyDict_CheckExact(outputs.ptr())) return outputs;
  py::dict ordered;
  for (py::handle key : output_keys_in_order(outputs)) {
    binding::set_item(ordered, key, binding::dict_get(outputs, key));
  }
  return std::move(ordered);
}

// The serving signature called with the items of `x` as its inputs in the
// order the back-end lists them, then the keyword inputs.
py::object call_signature(PyObject* self, PyObject* x, const binding::FastArguments& bound) {
  py::object lookup = attribute(self, names().serving_signature);
  py::object signature = steal(PyObject_CallNoArgs(lookup.ptr()));
  if (signature.is_none()) raise_no_serving_signature();
  std::vector<PyObject*> arguments;
  std::vector<PyObject*> keyword_names;
  py::list input_names;
  py::object inputs = positional_inputs(x);
  const Py_ssize_t given = PyTuple_GET_SIZE(inputs.ptr());
  if (given > 0) {
    input_names = signature_input_names(signature.ptr());
    const Py_ssize_t taken = PyList_GET_SIZE(input_names.ptr());
    if (given > taken) {
      binding::raise_builtin(PyExc_TypeError, "The model's serving signature takes " +
                                                  std::to_string(taken) + " inputs, " +
                                                  std::to_string(given) + " were given.");
    }
    for (Py_ssize_t i = 0; i < given; ++i) {
      arguments.push_back(PyTuple_GET_ITEM(inputs.ptr(), i));
      keyword_names.push_back(PyList_GET_ITEM(input_names.ptr(), i));
    }
  }
  arguments.insert(arguments.end(), bound.extra_values.begin(), bound.extra_values.end());
  keyword_names.insert(keyword_names.end(), bound.extra_names.begin(), bound.extra_names.end());
  return outputs_in_listed_order(call(signature.ptr(), arguments, 0, keyword_names));
}

// The loaded object called with the items of `x`, then the keyword inputs.
py::object call_model(PyObject* model, PyObject* x, const binding::FastArguments& bound) {
  py::object inputs = positional_inputs(x);
  const Py_ssize_t given = PyTuple_GET_SIZE(inputs.ptr());
  std::vector<PyObject*> arguments;
  arguments.reserve(static_cast<size_t>(given) + bound.extra_values.size());
  for (Py_ssize_t i = 0; i < given; ++i) arguments.push_back(PyTuple_GET_ITEM(inputs.ptr(), i));
  arguments.insert(arguments.end(), bound.extra_values.begin(), bound.extra_values.end());
  return call(model, arguments, static_cast<size_t>(given), bound.extra_names);
}

// predict(self, x=None, **kwargs)
py::object predict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* const parameters[] = {names().self, names().x};
  binding::FastArguments bound =
      binding::bind_fast_arguments("predict", parameters, 2, args, nargs, kwnames);
  if (!bound.slots[0]) binding::raise_missing_argument("predict", "self");
  PyObject* self = bound.slots[0];
  PyObject* x = bound.slots[1] ? bound.slots[1] : Py_None;

  py::object model = attribute(self, names().model);
  py::object raw = PyCallable_Check(model.ptr()) ? call_model(model.ptr(), x, bound)
                                                 : call_signature(self, x, bound);
  py::object map = own_map_tensors.replacement(self);
  py::object outputs = map ? map(to_numpy(), raw) : tensors_to_numpy(raw.ptr());
  if (!base_inferencer::is_ndarray(outputs.ptr())) return outputs;
  py::object single = steal(PyList_New(1));
  PyList_SET_ITEM(single.ptr(), 0, outputs.release().ptr());
  return single;
}

}  // namespace

// Lists and tuples become lists and dicts become dicts, each level mapped
// through the instance's own _map_tensors; anything else is a leaf for `f`.
py::object map_tensors(py::object self, py::object f, py::object tensors) {
  if (PyList_Check(tensors.ptr()) || PyTuple_Check(tensors.ptr())) {
    py::list mapped;
    for (py::handle item : tensors) mapped.append(self.attr("_map_tensors")(f, item));
    return mapped;
  }
  if (PyDict_Check(tensors.ptr())) {
    py::dict mapped;
    for (py::handle pair : tensors.attr("items")()) {
      py::object key = pair[py::int_(0)];
      py::object child = pair[py::int_(1)];
      mapped[key] = self.attr("_map_tensors")(f, child);
    }
    return mapped;
  }
  return f(tensors);
}

py::object predict_function() {
  return base_inferencer::predict_function<&predict>(
      kModule,
      "Runs the model on numpy inputs (`x`, then inputs by name); returns a list or dict of "
      "arrays.");
}

void keep_own_map_tensors(py::handle cls) {
  own_map_tensors.remember(cls);
}

}  // namespace orvane::frameworks::tensorflow_inferencer
