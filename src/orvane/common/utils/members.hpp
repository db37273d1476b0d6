// The pieces of the runtime-utilities module orvane.common.utils, defined in
// the module's load order by utils.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/class_builder.hpp"
#include "binding/python_calls.hpp"
#include "binding/python_module.hpp"

namespace orvane::common::utils {

namespace py = pybind11;
using binding::builtin;
using binding::ClassBuilder;
using binding::import_attr;
using binding::raise_builtin;

inline constexpr const char* kModule = "orvane.common.utils";

// The module, its globals read at call time. An optional library that failed
// to load leaves its name unbound, and using it fails the way an undefined
// global does: NameError "name 'X' is not defined".
inline binding::PythonModule this_module{kModule};

void define_cpu_timers(py::module_& m);        // Timer, CPUTimer
void define_gpu_timer(py::module_& m);         // GPUTimer, get_timer
void define_output_capture(py::module_& m);    // CaptureWrites, PipePrinter
void define_memory_readers(py::module_& m);    // GPUtilWrapper, jtopWrapper
void define_lookup_utilities(py::module_& m);  // safe_lookup, cached_property

}  // namespace orvane::common::utils
