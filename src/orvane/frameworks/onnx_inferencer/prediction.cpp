// OnnxInferencer.predict: one session run. The feed holds the caller's own
// objects (nothing is copied or converted) and the keyword route hands the
// call's keyword map straight to the session, so a prediction costs little
// more than InferenceSession.run itself.
#include "orvane/frameworks/onnx_inferencer/members.hpp"
#include "orvane/frameworks/onnx_inferencer/python_errors.hpp"

namespace orvane::frameworks::onnx {

namespace {

constexpr const char* kEitherXOrKeywords =
    "Please specify explicitly: either use 'x' argument OR pass keyword arguments for multiple "
    "inputs.";

void set_item(py::dict& feed, py::handle key, py::handle value) {
  if (PyDict_SetItem(feed.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// One entry per model input, the i-th item of `x` under the i-th input's name.
py::dict feed_from_list(py::handle self, py::handle x) {
  const Py_ssize_t count = py::cast<Py_ssize_t>(self.attr("inputs_count"));
  py::object specifications = self.attr("inputs_specifications");
  py::dict feed;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* value = PySequence_GetItem(x.ptr(), i);
    if (!value) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(value);
    PyObject* spec = PySequence_GetItem(specifications.ptr(), i);
    if (!spec) throw py::error_already_set();
    set_item(feed, py::reinterpret_steal<py::object>(spec).attr("name"), owned);
  }
  return feed;
}

}  // namespace

py::object predict(py::handle self, py::handle x, const py::kwargs& kwargs) {
  py::dict feed;
  if (!x.is_none()) {
    if (PyDict_GET_SIZE(kwargs.ptr()) > 0) {
      raise_error(PyExc_ValueError, kEitherXOrKeywords);
    }
    if (PyList_Check(x.ptr())) {
      feed = feed_from_list(self, x);
    } else {
      py::object first = self.attr("inputs_specifications");
      PyObject* spec = PySequence_GetItem(first.ptr(), 0);
      if (!spec) throw py::error_already_set();
      set_item(feed, py::reinterpret_steal<py::object>(spec).attr("name"), x);
    }
  } else {
    feed = kwargs;
  }
  return self.attr("sess").attr("run")(py::none(), feed);
}

}  // namespace orvane::frameworks::onnx
