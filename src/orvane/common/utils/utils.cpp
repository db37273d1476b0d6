// orvane.common.utils: timers, native output capture, GPU and Jetson memory
// readers, safe_lookup and cached_property. GPUtil, jtop and the CUDA wrapper
// are optional: a failure to load any of them is silent and only shows when
// something that needs it runs.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "binding/python_module.hpp"
#include "orvane/common/utils/members.hpp"

namespace orvane::common::utils {

namespace {

// Binds `name` to the result of `load` when it succeeds; any ordinary failure
// leaves the name unbound and is forgotten.
template <typename Load>
void try_bind(py::module_& m, const char* name, Load&& load) {
  try {
    m.attr(name) = load();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
}

}  // namespace

}  // namespace orvane::common::utils

namespace py = pybind11;

ORVANE_MODULE("orvane.common.utils", m) {
  namespace utils = orvane::common::utils;
  using orvane::binding::import_attr;
  using orvane::binding::PythonModule;
  utils::this_module.bind(m);
  for (const char* facility : {"os", "time", "abc", "threading"}) {
    m.attr(facility) = py::module_::import(facility);
  }
  // The same class the package root re-exports.
  PythonModule("orvane.common.enums.inference_hardware").import_into(m, {"InferenceHardware"});
  PythonModule("orvane.common.exceptions")
      .import_into(m, {"InvalidInferenceHardware", "MappingKeyError"});

  utils::try_bind(m, "GPUtil", [] { return py::module_::import("GPUtil"); });
  utils::try_bind(m, "jtop", [] { return py::module_::import("jtop"); });
  utils::define_cpu_timers(m);
  utils::try_bind(m, "CUDA", [] { return import_attr("orvane.common.cuda_helper", "CUDA"); });
  utils::define_gpu_timer(m);
  utils::define_output_capture(m);
  utils::define_memory_readers(m);
  utils::define_lookup_utilities(m);
}
