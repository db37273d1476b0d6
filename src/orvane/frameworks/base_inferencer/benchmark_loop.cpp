// The timing core of the benchmark engine: the loop that times one call per
// item, and the duration-bounded index sequence it is normally given.
//
// The loop is built to add as little as possible to each timed call: the call
// goes out as one vectorcall with keyword names prepared once, the times are
// reduced on the fly in C++, the index sequence of _timed_benchmark_iter is
// stepped without the iterator protocol, and when the timer is the plain CPU
// timer the loop reads the same monotonic clock itself instead of calling the
// timer's start() and stop() through Python.
#include <optional>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/fast_calls.hpp"
#include "core/common/timing/monotonic_clock.hpp"
#include "core/frameworks/base_inferencer/benchmark_timing.hpp"
#include "orvane/frameworks/base_inferencer/members.hpp"

namespace orvane::frameworks::base_inferencer {

namespace core = orvane::core::frameworks;

namespace {

constexpr const char* kNoForwardPass =
    "Forward pass only measurement is not available for this inferencer yet.";

// The CPU timer class and its start/stop as they were when the module was
// imported; an unmodified CPUTimer reads the clock the loop reads itself.
PyObject* g_cpu_timer = nullptr;
PyObject* g_cpu_start = nullptr;
PyObject* g_cpu_stop = nullptr;

bool is_plain_cpu_timer(py::handle timer) {
  if (!g_cpu_timer || reinterpret_cast<PyObject*>(Py_TYPE(timer.ptr())) != g_cpu_timer) {
    return false;
  }
  py::handle cls(g_cpu_timer);
  return py::object(cls.attr("start")).is(py::handle(g_cpu_start)) &&
         py::object(cls.attr("stop")).is(py::handle(g_cpu_stop));
}

// One call of `operation` with the same keyword arguments every time,
// prepared once so that a call costs no dict unpacking.
class KeywordCall {
 public:
  KeywordCall(py::object operation, const py::dict& keywords)
      : operation_(std::move(operation)), names_(keywords.size()), values_(keywords.size()) {
    arguments_.reserve(keywords.size() + 1);
    arguments_.push_back(nullptr);  // the slot vectorcall may borrow for `self`
    size_t i = 0;
    for (auto item : keywords) {
      names_[i] = item.first;
      values_[i] = item.second;
      arguments_.push_back(item.second.ptr());
      ++i;
    }
  }

  // Calls the operation and drops its result at once.
  void operator()() {
    binding::vectorcall_with_free_slot(operation_, arguments_.data() + 1, 0,
                                       names_.empty() ? nullptr : names_.ptr());
  }

 private:
  py::object operation_;
  py::tuple names_;
  py::tuple values_;  // keeps the argument values alive
  std::vector<PyObject*> arguments_;
};

py::object call_without_arguments(const py::object& callable) {
  PyObject* result = PyObject_CallNoArgs(callable.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

double milliseconds_of(const py::object& value) {
  const double ms = PyFloat_AsDouble(value.ptr());
  if (ms == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return ms;
}

// The state of one _timed_benchmark_iter sequence. The duration and the block
// size are kept as given and checked only when first needed.
class TimedBenchmarkIterator {
 public:
  TimedBenchmarkIterator(py::object duration, py::object resolution)
      : duration_(std::move(duration)), resolution_(std::move(resolution)) {}

  std::optional<std::int64_t> next() {
    return sequence_.next(
        &orvane::core::monotonic_seconds, [this](double elapsed) { return within(elapsed); },
        [this] { return block_size(); });
  }

 private:
  bool within(double elapsed) {
    if (PyFloat_Check(duration_.ptr())) return elapsed < PyFloat_AS_DOUBLE(duration_.ptr());
    py::float_ seconds(elapsed);
    const int less = PyObject_RichCompareBool(seconds.ptr(), duration_.ptr(), Py_LT);
    if (less < 0) throw py::error_already_set();
    return less != 0;
  }

  std::int64_t block_size() {
    if (!block_size_) {
      py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(resolution_.ptr()));
      if (!index) throw py::error_already_set();
      const long long size = PyLong_AsLongLong(index.ptr());
      if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
      block_size_ = size;
    }
    return *block_size_;
  }

  py::object duration_;
  py::object resolution_;
  std::optional<std::int64_t> block_size_;
  core::TimedIndexSequence sequence_;
};

// The items of `benchmark_iter`: stepped in C++ for our own sequence, through
// the iterator protocol for anything else (a range, a list, a generator).
class Items {
 public:
  explicit Items(py::handle iterable) {
    if (py::isinstance<TimedBenchmarkIterator>(iterable)) {
      timed_ = &iterable.cast<TimedBenchmarkIterator&>();
      owner_ = py::reinterpret_borrow<py::object>(iterable);
    } else {
      iterator_ = py::iter(iterable);
    }
  }

  bool advance() {
    if (timed_) return timed_->next().has_value();
    PyObject* item = PyIter_Next(iterator_.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return false;
    }
    Py_DECREF(item);  // the item's value is not used
    return true;
  }

 private:
  TimedBenchmarkIterator* timed_ = nullptr;
  py::object owner_;
  py::object iterator_;
};

}  // namespace

void remember_cpu_timer(py::object cpu_timer_class) {
  Py_XDECREF(g_cpu_timer);
  Py_XDECREF(g_cpu_start);
  Py_XDECREF(g_cpu_stop);
  g_cpu_start = py::object(cpu_timer_class.attr("start")).release().ptr();
  g_cpu_stop = py::object(cpu_timer_class.attr("stop")).release().ptr();
  g_cpu_timer = cpu_timer_class.inc_ref().ptr();
}

py::object benchmark_loop(py::object self, py::object benchmark_iter, py::object include_io,
                          py::object, py::kwargs predict_args) {
  core::RunningTimeStats times;
  py::object timer = self.attr("_get_timer")();
  KeywordCall timed_call(truthy(include_io) ? self.attr("predict") : self.attr("_forward_pass"),
                         predict_args);
  const bool own_clock = is_plain_cpu_timer(timer);
  py::object start;
  py::object stop;
  if (!own_clock) {
    start = timer.attr("start");
    stop = timer.attr("stop");
  }
  Items items(benchmark_iter);
  try {
    if (own_clock) {
      while (items.advance()) {
        // Exactly what CPUTimer's start() and stop() would read and return.
        const double begin = orvane::core::monotonic_seconds();
        timed_call();
        const double end = orvane::core::monotonic_seconds();
        times.add((end - begin) * 1000.0);
      }
    } else {
      while (items.advance()) {
        call_without_arguments(start);
        timed_call();
        times.add(milliseconds_of(call_without_arguments(stop)));
      }
    }
  } catch (py::error_already_set& error) {
    if (error.matches(this_module.global("ForwardPassNotImplemented"))) {
      self.attr("_logger").attr("warning")(kNoForwardPass);
    }
    throw;
  }
  py::object float64 = this_module.global("np").attr("float64");
  return py::make_tuple(float64(times.mean()), float64(times.population_variance()));
}

py::object make_timed_benchmark_iter(py::module_& module) {
  if (!py::detail::get_type_info(typeid(TimedBenchmarkIterator))) {
    py::class_<TimedBenchmarkIterator>(module, "_TimedBenchmarkIterator")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](TimedBenchmarkIterator& sequence) {
          auto item = sequence.next();
          if (!item) binding::raise_builtin(PyExc_StopIteration);
          return *item;
        });
  } else {
    module.attr("_TimedBenchmarkIterator") = py::type::of<TimedBenchmarkIterator>();
  }
  return binding::define_function(
      module, "_timed_benchmark_iter",
      [](py::object benchmark_duration_sec, py::object resolution) {
        return TimedBenchmarkIterator(std::move(benchmark_duration_sec), std::move(resolution));
      },
      py::arg("benchmark_duration_sec"), py::arg("resolution") = 100,
      py::doc("Indices 0, 1, 2, ... until `benchmark_duration_sec` seconds have passed, the "
              "clock read every `resolution` items."));
}

}  // namespace orvane::frameworks::base_inferencer
