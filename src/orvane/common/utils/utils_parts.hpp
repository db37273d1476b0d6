// The pieces of the runtime-utilities module orvane.common.utils, defined in
// the module's load order by utils_module.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::binding::utils {

namespace py = pybind11;

inline constexpr const char* kModule = "orvane.common.utils";

// A global of orvane.common.utils read at call time. An optional library that
// failed to load leaves its name unbound, and using it fails the way an
// undefined global does: NameError "name 'X' is not defined".
py::object module_global(const char* name);

void define_cpu_timers(py::module_& m);        // Timer, CPUTimer
void define_gpu_timer(py::module_& m);         // GPUTimer, get_timer
void define_output_capture(py::module_& m);    // CaptureWrites, PipePrinter
void define_memory_readers(py::module_& m);    // GPUtilWrapper, jtopWrapper
void define_lookup_utilities(py::module_& m);  // safe_lookup, cached_property

}  // namespace orvane::binding::utils
