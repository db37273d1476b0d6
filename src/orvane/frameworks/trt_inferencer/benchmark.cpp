// The TensorRT benchmark modes: one prediction at a time with host/device
// copy times gathered per prediction, or raw forward passes kept four deep
// in flight and timed by their own device events.
#include "binding/raising.hpp"
#include "orvane/frameworks/trt_inferencer/members.hpp"

namespace orvane::frameworks::trt_inferencer {

namespace {

// Raw forward passes kept queued on the device in the asynchronous mode.
constexpr int kBacklogSize = 4;

// Turns the collected times into a numpy array and returns (mean, variance); numpy's var uses no
// degrees-of-freedom correction. The async loop always hands over at least kBacklogSize values,
// because the final drain times the primed passes even when the iterator is empty.
py::tuple mean_and_variance(py::handle values) {
  py::object array = this_module.global("np").attr("array")(values);
  return py::make_tuple(array.attr("mean")(), array.attr("var")());
}

}  // namespace

// Wraps BaseInferencer.benchmark. With include_io truthy, it gives the base run a fresh telemetry
// dict holding empty h_to_d and d_to_h lists. After the run it reads those lists back and rebuilds
// ModelBenchmarks with their means and variances added to the base record.
py::object benchmark(py::object self, py::object batch_size, py::object input_dimensions,
                     py::object duration_sec, py::object repetitions, py::object warmup_calls,
                     py::object include_io, py::object dtype, py::object telemetry_dict,
                     py::object benchmark_mode, py::kwargs predict_args) {
  py::object modes = this_module.global("TRTBenchmarkMode");
  // Raw forward passes carry no host/device copies, so the asynchronous mode always takes the
  // plain path below, and its record gets no copy-time fields.
  if (benchmark_mode.equal(modes.attr("SINGLE_CONTEXT_ASYNC"))) include_io = py::bool_(false);
  py::object base_benchmark = this_module.global("BaseInferencer").attr("benchmark");
  py::dict keywords;
  keywords["batch_size"] = batch_size;
  keywords["input_dimensions"] = input_dimensions;
  keywords["duration_sec"] = duration_sec;
  keywords["repetitions"] = repetitions;
  keywords["warmup_calls"] = warmup_calls;
  keywords["dtype"] = dtype;
  keywords["include_io"] = include_io;
  keywords["benchmark_mode"] = benchmark_mode;
  (void)telemetry_dict;  // the caller's map is never filled: each run gathers its own
  if (!py::bool_(include_io)) return base_benchmark(self, **keywords, **predict_args);

  py::dict telemetry;
  telemetry["h_to_d"] = py::list();
  telemetry["d_to_h"] = py::list();
  keywords["telemetry_dict"] = telemetry;
  // The base result is turned into a dict so the four copy-time keys can be added before
  // ModelBenchmarks is built again from it. If a list stays empty, numpy gives nan for its mean
  // and variance.
  py::dict record = base_benchmark(self, **keywords, **predict_args).attr("dict")();
  py::object np = this_module.global("np");
  py::object h_to_d = np.attr("array")(telemetry["h_to_d"]);
  py::object d_to_h = np.attr("array")(telemetry["d_to_h"]);
  record["h_to_d_mean"] = h_to_d.attr("mean")();
  record["d_to_h_mean"] = d_to_h.attr("mean")();
  record["h_to_d_variance"] = h_to_d.attr("var")();
  record["d_to_h_variance"] = d_to_h.attr("var")();
  return this_module.global("ModelBenchmarks")(**record);
}

// Chooses the timing loop by mode. The synced mode uses the base loop. The async mode calls the
// instance's own _benchmark_loop_single_context_async attribute, so an override there is honoured.
// Any other mode raises NotImplementedError naming it.
py::object benchmark_loop(py::object self, py::object benchmark_iter, py::object include_io,
                          py::object benchmark_mode, py::kwargs predict_args) {
  py::object modes = this_module.global("TRTBenchmarkMode");
  if (benchmark_mode.equal(modes.attr("SINGLE_CONTEXT_SYNCED"))) {
    return this_module.global("BaseInferencer")
        .attr("_benchmark_loop")(self, "benchmark_iter"_a = benchmark_iter,
                                 "include_io"_a = include_io, **predict_args);
  }
  if (benchmark_mode.equal(modes.attr("SINGLE_CONTEXT_ASYNC"))) {
    return self.attr("_benchmark_loop_single_context_async")(
        "benchmark_iter"_a = benchmark_iter, "include_io"_a = include_io, **predict_args);
  }
  binding::raise_builtin(PyExc_NotImplementedError,
                         "Benchmark logic not implemented for this mode: " +
                             py::str(benchmark_mode).cast<std::string>());
}

// Keeps kBacklogSize passes queued: it primes four launches, then for each item waits on the
// oldest before launching another, and finally drains the rest. The number of times is therefore
// the item count plus four; for example, 10 items give 14 times. The value each wait returns is
// taken as that pass's time; include_io is not read.
py::object benchmark_loop_single_context_async(py::object self, py::object benchmark_iter,
                                               py::object, py::kwargs predict_args) {
  py::object forward = self.attr("_forward_pass");
  // synchronize=False makes forward_pass return the pending handle instead of its wait result, so
  // the launch does not block.
  auto launch = [&] { return forward("synchronize"_a = false, **predict_args); };
  py::object backlog = py::module_::import("collections").attr("deque")();
  py::list times;
  for (int i = 0; i < kBacklogSize; ++i) backlog.attr("append")(launch());
  for (py::handle item : benchmark_iter) {
    (void)item;
    times.append(backlog.attr("popleft")().attr("wait")());
    backlog.attr("append")(launch());
  }
  while (py::len(backlog) > 0) times.append(backlog.attr("popleft")().attr("wait")());
  return mean_and_variance(times);
}

}  // namespace orvane::frameworks::trt_inferencer
