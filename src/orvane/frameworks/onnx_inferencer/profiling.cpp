// The per-layer time profile of an OnnxInferencer: a short benchmark on a
// fresh profiling session, whose trace file is read back into a table.
#include "binding/python_calls.hpp"
#include "orvane/frameworks/onnx_inferencer/members.hpp"

namespace orvane::frameworks::onnx_inferencer {

namespace {

using binding::builtin;

constexpr const char* kProfilingOff =
    "Please initialize the ONNXInferencer with profiling=True in order to use profiling "
    "features.";
constexpr const char* kProfileAlreadyEnded =
    "Benchmark was already done on this session. Please re-initialize a new session to profile "
    "again.";

// pandas, or none after the printed notice when it cannot be imported.
py::object import_pandas() {
  try {
    return py::module_::import("pandas");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    builtin("print")("Pandas is required in order to use profiling");
    return py::none();
  }
}

// One warm-up call and one timed repetition on a random batch.
void short_benchmark(py::handle self, py::handle batch_size) {
  self.attr("benchmark")(py::arg("batch_size") = batch_size, py::arg("repetitions") = 1,
                         py::arg("warmup_calls") = 1);
}

// The trace file's events; the file is closed on every path.
py::object read_trace(py::handle path) {
  py::object file = builtin("open")(path);
  py::object events;
  try {
    events = this_module.global("json").attr("load")(file);
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return events;
}

}  // namespace

py::object layers_profile_dataframe(py::handle self) {
  if (!py::bool_(self.attr("profiling"))) {
    raise_builtin(PyExc_AssertionError, kProfilingOff);
  }
  py::object pandas = import_pandas();
  if (pandas.is_none()) return py::none();

  log(self, "info", py::str("Running warmup benchmark before profiling"));
  py::object batch_size = self.attr("fetch_model_batch_size")();
  if (batch_size.is_none()) batch_size = py::int_(1);
  short_benchmark(self, batch_size);
  // Closes the profile of every earlier prediction; only the next session's is read.
  self.attr("sess").attr("end_profiling")();

  log(self, "info", py::str("Reloading the model for profiling..."));
  self.attr("_load_model")();
  self.attr("_assert_loaded_successfully")();
  log(self, "info", py::str("Profiling using ONNXRuntime with batch size {}").format(batch_size));
  short_benchmark(self, batch_size);
  py::object path = self.attr("sess").attr("end_profiling")();
  if (!py::bool_(path)) {
    raise_builtin(PyExc_RuntimeError, kProfileAlreadyEnded);
  }

  py::object events = pandas.attr("DataFrame")(read_trace(path));
  events = events[events["cat"].attr("__eq__")("Node")];
  py::dict columns;
  columns["Layer Name"] = events["name"];
  columns["ms"] = events["dur"].attr("__truediv__")(1000);
  py::object layers = pandas.attr("DataFrame")(columns);
  py::object table = layers.attr("groupby")("Layer Name")
                         .attr("__getitem__")("ms")
                         .attr("sum")()
                         .attr("reset_index")();
  py::object total = table["ms"].attr("sum")();
  table["Percentage"] = table["ms"].attr("__truediv__")(total).attr("__mul__")(100);
  return table.attr("sort_values")("Percentage", py::arg("ascending") = false);
}

py::object bottlenecks(py::handle self, py::handle num_layers) {
  py::object table = self.attr("get_layers_profile_dataframe")();
  // Without pandas there is no table to rank; the notice has been printed.
  if (table.is_none()) return py::none();
  return table.attr("nlargest")(num_layers, "ms");
}

}  // namespace orvane::frameworks::onnx_inferencer
