// A benchmark run: settle the inputs, warm the model up, time it through
// _benchmark_loop and fill a ModelBenchmarks record. Also the single timed
// prediction and the debug log of the input shapes.
#include "binding/class_builder.hpp"
#include "binding/python_calls.hpp"
#include "orvane/frameworks/base_inferencer/members.hpp"

namespace orvane::frameworks::base_inferencer {

using binding::builtin;
using binding::raise_builtin;

namespace {

// Warm-up raises AssertionError with this text followed by the str() of the falsy prediction
// output.
constexpr const char* kInvalidOutput =
    "The model output is not valid. The benchmark can not run in an accurate way, Output: ";

std::string repr_of(py::handle value) {
  return py::repr(value).cast<std::string>();
}

// The batch size scales every per-sample figure and sizes the dummy batch, so
// anything but a whole number of samples is refused before any work.
void require_batch_size(py::handle batch_size) {
  // PyIndex_Check accepts Python ints and any object with __index__, such as numpy integers, and
  // rejects floats like 2.0. bool is excluded separately because it is an int subclass: True would
  // otherwise pass as 1.
  bool valid = PyIndex_Check(batch_size.ptr()) && !PyBool_Check(batch_size.ptr());
  if (valid) {
    // PyNumber_Index turns a numpy integer into a Python int so that the rich comparison with 1
    // works. A failure leaves the Python error set, and that error is rethrown.
    py::object count = py::reinterpret_steal<py::object>(PyNumber_Index(batch_size.ptr()));
    if (!count) throw py::error_already_set();
    // For example, 0 and -3 fail here and get the ValueError below, with their repr in the
    // message.
    valid = count >= py::int_(1);
  }
  if (!valid) {
    raise_builtin(PyExc_ValueError,
                  "batch_size must be an integer >= 1, got: " + repr_of(batch_size));
  }
}

// A return of -1 with an error set means failure; without an error it is a genuine -1. Values
// beyond Py_ssize_t raise OverflowError, and types without __index__ raise TypeError.
Py_ssize_t count_of(py::handle value) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  const Py_ssize_t count = PyNumber_AsSsize_t(index.ptr(), PyExc_OverflowError);
  if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
  return count;
}

// Same as callable(**keywords): an empty positional tuple, and a new reference that is stolen into
// the result.
py::object call_with_keywords(const py::object& callable, const py::dict& keywords) {
  PyObject* result = PyObject_Call(callable.ptr(), py::tuple().ptr(), keywords.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Warm-up uses the same argument dict as the timed loop. A count of zero or below, say -2, makes
// no calls at all.
void warm_up(const py::object& self, const py::dict& predict_args, py::handle warmup_calls) {
  const Py_ssize_t calls = count_of(warmup_calls);
  py::object predict = self.attr("predict");
  for (Py_ssize_t i = 0; i < calls; ++i) {
    py::object output = call_with_keywords(predict, predict_args);
    if (!truthy(output)) {
      raise_builtin(PyExc_AssertionError, kInvalidOutput + py::str(output).cast<std::string>());
    }
  }
}

// `mean, variance = result`, with the interpreter's errors for other shapes.
std::pair<py::object, py::object> unpack_pair(const py::object& result) {
  // Only a TypeError from iter() is rewritten into the interpreter's unpacking message; any other
  // error propagates unchanged.
  PyObject* iterator = PyObject_GetIter(result.ptr());
  if (!iterator) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_builtin(PyExc_TypeError,
                  "cannot unpack non-iterable " +
                      py::str(py::type::handle_of(result).attr("__name__")).cast<std::string>() +
                      " object");
  }
  py::object items = py::reinterpret_steal<py::object>(iterator);
  // Three slots are enough to tell exactly two from too many, so a long or endless iterator is
  // never drained. For (m, v, x, y), reading stops at x.
  py::object values[3];
  int got = 0;
  for (; got < 3; ++got) {
    PyObject* item = PyIter_Next(items.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    values[got] = py::reinterpret_steal<py::object>(item);
  }
  // A one-item result gives "not enough values to unpack (expected 2, got 1)".
  if (got < 2) {
    raise_builtin(PyExc_ValueError,
                  "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
  }
  if (got > 2) raise_builtin(PyExc_ValueError, "too many values to unpack (expected 2)");
  return {values[0], values[1]};
}

// Recurses through dicts and lists, building a path as it goes. For {"a": [arr]} the path becomes
// "a" and then "a[0]", and the logged line is "    a[0] -> (2, 3), dtype=float32". Tuples are not
// descended into.
void log_shape(const py::object& debug, const py::str& name, py::handle value) {
  auto child = [&name](py::handle key) {
    // At the top level the name is empty, so a key stands alone instead of being written as
    // "[key]".
    return PyUnicode_GetLength(name.ptr()) == 0 ? py::str(key)
                                                : py::str("{}[{}]").format(name, key);
  };
  if (PyDict_Check(value.ptr())) {
    for (py::handle entry : value.attr("items")()) {
      // Each items() entry is taken to be a key/value pair.
      py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
      log_shape(debug, child(pair[0]), pair[1]);
    }
  } else if (PyList_Check(value.ptr())) {
    py::list list = py::reinterpret_borrow<py::list>(value);
    for (size_t i = 0; i < list.size(); ++i) log_shape(debug, child(py::int_(i)), list[i]);
  } else if (py::hasattr(value, "shape") && py::hasattr(value, "dtype")) {
    // Arrays are recognised by duck typing: anything that has both shape and dtype.
    debug(py::str("    {} -> {}, dtype={}").format(name, value.attr("shape"), value.attr("dtype")));
  } else {
    // Any other value logs only its type name, e.g. "    x -> int".
    debug(py::str("    {} -> {}").format(name, py::type::handle_of(value).attr("__name__")));
  }
}

}  // namespace

void log_predict_shapes(py::object self, py::object predict_args) {
  py::object debug = self.attr("_logger").attr("debug");
  debug("Benchmarking the model using inputs:");
  // The top level starts with an empty name, so dict keys appear bare in the log.
  log_shape(debug, py::str(""), predict_args);
}

// A fresh timer is taken from _get_timer on each call. Whatever stop() returns is passed back
// unchanged, as the second item of the (outputs, elapsed) tuple.
py::object timed_predict(py::object self, py::object x) {
  py::object timer = self.attr("_get_timer")();
  timer.attr("start")();
  py::object outputs = self.attr("predict")(x);
  py::object elapsed_ms = timer.attr("stop")();
  return py::make_tuple(outputs, elapsed_ms);
}

py::object benchmark(py::object self, py::object batch_size, py::object input_dimensions,
                     py::object duration_sec, py::object repetitions, py::object warmup_calls,
                     py::object dtype, py::object include_io, py::object telemetry_dict,
                     py::object benchmark_mode, py::kwargs predict_args) {
  // An invalid batch size is refused before any dimensions are resolved or inputs are built.
  require_batch_size(batch_size);

  // Input dimensions: required even when the caller supplies inputs.
  py::object dims =
      truthy(input_dimensions) ? input_dimensions : py::object(self.attr("_input_dims"));
  // A single shape such as (3, 224, 224) becomes [(3, 224, 224)], so everything below handles a
  // list of shapes.
  if (PyTuple_Check(dims.ptr())) {
    py::list wrapped;
    wrapped.append(dims);
    dims = wrapped;
  }
  if (dims.is_none() || !truthy(dims)) {
    this_module.raise_without_message("InputDimensionsNotSpecifiedError");
  }

  py::object record;
  {
    // Prediction arguments: the caller's keywords (a dict of our own), or one
    // random batch under "x".
    py::dict args = predict_args;
    // Random inputs are built only when no keywords were given. Open dimensions are refused before
    // any array is drawn.
    if (args.empty()) {
      require_fixed_dimensions(self, dims);
      py::object dtypes = truthy(dtype) ? dtype : py::object(self.attr("_inference_dtype"));
      py::object samples =
          self.attr("_build_dummy_inputs")(py::arg("input_dims") = dims, py::arg("dtype") = dtypes);
      py::object batch = self.attr("_build_dummy_batch")(py::arg("dummy_input") = samples,
                                                         py::arg("batch_size") = batch_size,
                                                         py::arg("dtype") = dtypes);
      // Only a list batch goes through scalar reshaping. The batch reaches predict as the keyword
      // x.
      if (PyList_Check(batch.ptr())) shape_scalar_inputs(self, dims, batch);
      args["x"] = batch;
    }

    // Shape log and warm-up, both without the telemetry map.
    self.attr("_log_predict_shapes")(args);
    warm_up(self, args, warmup_calls);
    if (!telemetry_dict.is_none()) args["telemetry_dict"] = telemetry_dict;

    // Run length: a duration, given or the module default, wins over
    // repetitions.
    py::object duration = duration_sec;
    // Examples: duration 5 with repetitions 50 uses duration 5; None with 50 gives range(50); None
    // with 0 falls to BENCHMARK_DURATION.
    if (!truthy(duration_sec) && !truthy(repetitions))
      duration = this_module.global("BENCHMARK_DURATION");
    py::object items = truthy(duration) ? this_module.global("_timed_benchmark_iter")(duration)
                                        : builtin("range")(repetitions);

    // Timing, through the back-end's loop.
    if (args.contains("benchmark_iter")) {
      raise_builtin(PyExc_TypeError,
                    "_benchmark_loop() got multiple values for keyword argument 'benchmark_iter'");
    }
    using namespace py::literals;
    py::dict loop_arguments("benchmark_iter"_a = items, "include_io"_a = include_io,
                            "benchmark_mode"_a = benchmark_mode, **args);
    auto [mean, variance] =
        unpack_pair(call_with_keywords(self.attr("_benchmark_loop"), loop_arguments));

    // The record, while the inputs are still held. The readings are taken in
    // field order.
    py::object model_memory_used = self.attr("_model_memory_size");
    py::object startpoint_memory_used = self.attr("_system_startpoint_memory_used");
    py::object post_inference_memory_used = self.attr("_get_memory")("used");
    py::object total_memory_size = self.attr("_get_memory")("total");
    // mean is in milliseconds per batch. A mean of 20 with batch 8 gives 1000 / 20 * 8 = 400
    // samples per second, and sample_inf_time 2.5.
    py::object throughput = py::int_(1000) / mean * batch_size;
    py::object hardware = self.attr("_inference_hardware").attr("upper")();
    py::object framework_version = self.attr("framework_version");
    py::object framework_type = self.attr("framework_type");
    // Hours:minutes:seconds and month-day-year, joined by a double underscore.
    py::object date =
        this_module.global("datetime").attr("now")().attr("strftime")("%H:%M:%S__%m-%d-%Y");
    // int() truncates the epoch seconds to whole seconds.
    py::object ctime = py::int_(this_module.global("time").attr("time")());
    py::dict fields("batch_size"_a = batch_size, "batch_inf_time"_a = mean,
                    "batch_inf_time_variance"_a = variance, "sample_inf_time"_a = mean / batch_size,
                    "model_memory_used"_a = model_memory_used,
                    "system_startpoint_memory_used"_a = startpoint_memory_used,
                    "post_inference_memory_used"_a = post_inference_memory_used,
                    "total_memory_size"_a = total_memory_size, "throughput"_a = throughput,
                    "include_io"_a = include_io, "inference_hardware"_a = hardware,
                    "framework_version"_a = framework_version, "framework_type"_a = framework_type,
                    "date"_a = date, "ctime"_a = ctime);
    record = call_with_keywords(this_module.global("ModelBenchmarks"), fields);
  }
  // Clean-up: the inputs are gone with the scope above; collect what they
  // held.
  this_module.global("gc").attr("collect")();
  return record;
}

}  // namespace orvane::frameworks::base_inferencer
