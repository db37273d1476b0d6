// The members of TRTInferencer, grouped by concern across the files of this
// folder. Module-level names are read from `this_module` at call time.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "binding/class_builder.hpp"
#include "binding/python_module.hpp"

namespace orvane::frameworks::trt_inferencer {

namespace py = pybind11;
using namespace pybind11::literals;

inline constexpr const char* kModule = "orvane.frameworks.trt_inferencer";
inline binding::PythonModule this_module{kModule};

// Loading and release (loading.cpp).
// Not through load_mapping_errors: an unpickling failure is mapped first, the
// messages span lines, and other errors pass unchanged.
void load_model(py::object self);
void assert_loaded_successfully(py::object self);
void dispose_all_resources(py::object self);

// Metadata, model facts and the layer profile (queries.cpp).
py::object binding_metadata(py::object self, py::object idx);
py::list inputs_metadata(py::object self);
py::list outputs_metadata(py::object self);
py::dict framework_specific_metadata(py::object self);
py::object layers_profile_dataframe(py::object self);
py::object model_input_dimensions(py::object self);
py::object model_batch_size(py::object self);
py::list model_input_dtype(py::object self);
py::object model_size(py::object self);

// Inputs and prediction (prediction.cpp).
py::list input_handler(py::object self, py::object x);
py::object verify_inputs(py::object self, py::object x);
// predict(self, x, **kwargs) as a fast builtin; it calls _input_handler and
// verify_inputs directly unless an instance or subclass replaced them, which
// remember_own_members (given the built class) lets it tell.
py::object predict_function();
void remember_own_members(py::handle cls);
py::object predict_async(py::object self, py::object x, py::kwargs kwargs);
py::object forward_pass(py::object self, py::object x, py::object synchronize, py::kwargs kwargs);
py::object get_timer(py::object self);

// Benchmark modes (benchmark.cpp).
py::object benchmark(py::object self, py::object batch_size, py::object input_dimensions,
                     py::object duration_sec, py::object repetitions, py::object warmup_calls,
                     py::object include_io, py::object dtype, py::object telemetry_dict,
                     py::object benchmark_mode, py::kwargs predict_args);
py::object benchmark_loop(py::object self, py::object benchmark_iter, py::object include_io,
                          py::object benchmark_mode, py::kwargs predict_args);
py::object benchmark_loop_single_context_async(py::object self, py::object benchmark_iter,
                                               py::object include_io, py::kwargs predict_args);

}  // namespace orvane::frameworks::trt_inferencer
