// TF2Inferencer.predict: the loaded object is called with the caller's own
// objects (nothing is copied or converted on the way in), and every tensor of
// the result is turned into a numpy array once, keeping lists and dicts.
#include "orvane/frameworks/tensorflow_inferencer/members.hpp"

namespace orvane::frameworks::tensorflow_inferencer {

namespace {

// The leaf converter handed to _map_tensors: tensor.numpy(). Made under the
// GIL on first use and kept for the life of the process.
py::object to_numpy() {
  static const py::object* kept =
      new py::object(py::cpp_function([](py::object tensor) { return tensor.attr("numpy")(); },
                                      py::name("to_numpy"), py::arg("tensor")));
  return *kept;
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

py::object predict(py::object self, py::object x, py::kwargs kwargs) {
  py::object model = self.attr("model");
  py::object raw;
  if (x.is_none()) {
    raw = model(**kwargs);
  } else {
    py::object ndarray = this_module.global("np").attr("ndarray");
    if (py::isinstance(x, ndarray)) {
      py::list single;
      single.append(x);
      x = single;
    }
    PyObject* positional = PySequence_Tuple(x.ptr());
    if (!positional) throw py::error_already_set();
    PyObject* result = PyObject_Call(model.ptr(), positional, kwargs.ptr());
    Py_DECREF(positional);
    if (!result) throw py::error_already_set();
    raw = py::reinterpret_steal<py::object>(result);
  }
  py::object outputs = self.attr("_map_tensors")(to_numpy(), raw);
  if (py::isinstance(outputs, this_module.global("np").attr("ndarray"))) {
    py::list single;
    single.append(outputs);
    return single;
  }
  return outputs;
}

}  // namespace orvane::frameworks::tensorflow_inferencer
