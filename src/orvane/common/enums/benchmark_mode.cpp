// BenchmarkMode: empty marker base of the benchmark-mode enumerations, so one
// parameter accepts the mode of any back-end. TRTBenchmarkMode's members are
// not texts: the member itself has to be passed.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"

namespace orvane::common::enums {

namespace py = pybind11;
using orvane::binding::ClassBuilder;

ORVANE_MODULE("orvane.common.enums.benchmark_mode", m) {
  const char* module = "orvane.common.enums.benchmark_mode";
  py::object benchmark_mode = ClassBuilder(module, "BenchmarkMode").build();
  m.attr("BenchmarkMode") = benchmark_mode;
  m.attr("TRTBenchmarkMode") = ClassBuilder(module, "TRTBenchmarkMode")
                                   .base(benchmark_mode)
                                   .base(orvane::binding::import_attr("enum", "Enum"))
                                   .attr("SINGLE_CONTEXT_SYNCED", py::str("single_context_synced"))
                                   .attr("SINGLE_CONTEXT_ASYNC", py::str("single_context_async"))
                                   // Same value: an alias of SINGLE_CONTEXT_SYNCED.
                                   .attr("DEFAULT", py::str("single_context_synced"))
                                   .build();
}

}  // namespace orvane::common::enums
