// Prediction of OpenVinoInferencer: one synchronous inference of the compiled
// model, and the benchmark run with the model's own batch size.
#include <string>

#include "orvane/frameworks/openvino_inferencer/members.hpp"

namespace orvane::frameworks::openvino_inferencer {

namespace {

// An infer request runs one inference at a time, and the compiled model's
// built-in one is shared by every caller: threads predicting together would
// get each other's outputs or a "busy" error. Each call takes an idle request
// of the back-end's pool instead, or a new one when all are in use, and puts
// it back afterwards; the pool grows to the most calls ever made at once.
// Taking and returning are single list operations under the GIL. Reusing
// requests also costs less per call than the built-in request's wrapper.
py::object run_on_idle_request(py::object self, const py::dict& feed) {
  py::list idle = self.attr("_idle_infer_requests");
  py::object request =
      idle.size() > 0 ? idle.attr("pop")() : self.attr("model").attr("create_infer_request")();
  py::object results;
  try {
    results = request.attr("infer")(feed, py::arg("share_inputs") = true,
                                    py::arg("share_outputs") = false);
  } catch (py::error_already_set&) {
    idle.append(request);
    throw;
  }
  idle.append(request);
  return results;
}

// One synchronous inference; the result maps each output's name to a copy of
// its array, in the model's output order.
py::dict infer(py::object self, py::dict feed) {
  py::object results = run_on_idle_request(self, feed);
  py::dict by_name;
  for (auto item : results.attr("to_dict")().cast<py::dict>()) {
    by_name[item.first.attr("get_any_name")()] = item.second;
  }
  return by_name;
}

// A model dimension left open (-1) accepts any size.
bool shape_matches(const py::tuple& expected, const py::tuple& received) {
  if (expected.size() != received.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    py::object want = expected[i];
    if (want.equal(py::int_(-1))) continue;
    if (!want.equal(received[i])) return false;
  }
  return true;
}

}  // namespace

py::object predict(py::object self, py::object x, py::kwargs kwargs) {
  if (!x.is_none() && py::len(kwargs) > 0) {
    raise_builtin(PyExc_ValueError, base_inferencer::kEitherXOrKeywords);
  }
  if (x.is_none()) return infer(self, py::dict(kwargs));
  if (py::isinstance(x, this_module.global("np").attr("ndarray"))) x = py::make_tuple(x);
  py::object expected_shapes = self.attr("expected_input_shapes");
  py::object names = self.attr("input_names");
  py::dict feed;
  Py_ssize_t index = 0;
  for (py::handle array : x) {
    py::tuple expected = expected_shapes[py::int_(index)];
    py::tuple received = py::tuple(array.attr("shape"));
    if (!shape_matches(expected, received)) {
      raise_builtin(PyExc_AssertionError,
                    "OpenVino's model expects input shape at index " + std::to_string(index) +
                        ": " + py::str(expected).cast<std::string>() +
                        ", received: " + py::str(received).cast<std::string>() + ".");
    }
    feed[names[py::int_(index)]] = array;
    ++index;
  }
  return py::list(infer(self, feed).attr("values")());
}

py::object benchmark(py::object self, py::object batch_size, py::object input_dimensions,
                     py::object duration_sec, py::object repetitions, py::object warmup_calls,
                     py::object include_io, py::object /*dtype: the model's own dtype is used*/,
                     py::kwargs kwargs) {
  if (batch_size.is_none() && py::bool_(self.attr("expected_input_shapes"))) {
    batch_size = self.attr("fetch_model_batch_size")();
  }
  if (input_dimensions.is_none()) input_dimensions = self.attr("input_dims");
  using namespace py::literals;
  return this_module.global("BaseInferencer")
      .attr("benchmark")(self, "batch_size"_a = batch_size, "input_dimensions"_a = input_dimensions,
                         "repetitions"_a = repetitions, "duration_sec"_a = duration_sec,
                         "warmup_calls"_a = warmup_calls, "include_io"_a = include_io, **kwargs);
}

}  // namespace orvane::frameworks::openvino_inferencer
