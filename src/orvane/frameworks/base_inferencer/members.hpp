// orvane.frameworks.base_inferencer: BaseInferencer, the abstract base of
// every framework back-end, and its benchmark engine.
//
// The members live in several files, one per concern; base_inferencer.cpp assembles
// the class with ClassBuilder in definition order. Every call a back-end may
// override (predict, hooks, _get_timer, _benchmark_loop, ...) and every
// module-level name that callers may reassign (BENCHMARK_DURATION, GPUtil,
// jtop, GPU_PRESENT, ...) goes through Python lookup at call time.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "binding/fast_calls.hpp"
#include "binding/python_module.hpp"

namespace orvane::frameworks::base_inferencer {

namespace py = pybind11;

inline constexpr const char* kModuleName = "orvane.frameworks.base_inferencer";

// The module: its names are read at call time, so reassignments are seen.
inline binding::PythonModule this_module{kModuleName};

// ---- Shared helpers (base_inferencer.cpp) ----
// The class BaseInferencer itself (for super()).
void remember_class(py::object cls);
py::object base_class();

// The interpreter's truth test; errors of the object's own test propagate.
using binding::truthy;
// The name of the object's own (concrete) class.
std::string class_name(py::handle self);

// ---- Construction, load checks and release (construction.cpp) ----
py::object assert_loaded_successfully(py::object self);
py::object load_model(py::object self);
void assert_checkpoint_component(py::object self, py::object value, py::object error_message);
void delete_instance_resource(py::object self, py::object attribute_name);
void init(py::object self, py::object checkpoint_file, py::object inference_hardware,
          py::object input_dims, py::object static_batch_size, py::object inference_dtype,
          py::object logging_verbosity);
py::object checkpoint_file(py::object self);
void finalise(py::object self);
py::object dispose_all_resources(py::object self);

// ---- Inference settings (settings.cpp) ----
py::object inference_dtype(py::object self);
py::object inference_hardware(py::object self);
py::object get_static_batch_size(py::object self);
void set_static_batch_size(py::object self, py::object value);
py::object get_input_dims(py::object self);
void set_input_dims(py::object self, py::object value);
void verify_input_dims(py::object self, py::object value);
py::object is_batch_size_static(py::object dimensions);

// ---- Metadata, example inputs and legend (metadata.cpp) ----
py::object get_framework_specific_metadata(py::object self);
py::object example_inputs(py::object self);
py::object compute_inputs_metadata(py::object self);
py::object compute_outputs_metadata(py::object self);
py::object get_inputs_metadata(py::object self);
py::object get_outputs_metadata(py::object self);
py::object get_metadata_for_legend(py::object self);
void print_legend(py::object self);
py::object legend(py::object self);
py::object fetch_model_input_dimensions(py::object self);
py::object fetch_model_input_dtype(py::object self);
py::object fetch_model_batch_size(py::object self);

// ---- Prediction entry points and identity (prediction.cpp) ----
py::object get_timer(py::object self);
py::object call(py::object self, py::object x, py::kwargs kwargs);
py::object predict_async(py::object self, py::object x, py::kwargs kwargs);
py::object predict(py::object self, py::object x, py::kwargs kwargs);
py::object forward_pass(py::object self, py::object x, py::kwargs kwargs);
py::object framework_type(py::object self);
py::object framework_version(py::object self);

// ---- Memory, model size and layer profile (resources.cpp) ----
py::object get_memory(py::object self, py::object attribute, py::object warn);
py::object compute_model_memory_size(py::object self);
py::object get_model_size(py::object self);
py::object get_layers_profile_dataframe(py::object self);
py::object get_bottlenecks(py::object self, py::object num_layers);

// ---- Benchmark engine (benchmark.cpp, benchmark_loop.cpp, dummy_inputs.cpp) ----
py::object benchmark_loop(py::object self, py::object benchmark_iter, py::object include_io,
                          py::object benchmark_mode, py::kwargs predict_args);
py::object benchmark(py::object self, py::object batch_size, py::object input_dimensions,
                     py::object duration_sec, py::object repetitions, py::object warmup_calls,
                     py::object dtype, py::object include_io, py::object telemetry_dict,
                     py::object benchmark_mode, py::kwargs predict_args);
py::object timed_predict(py::object self, py::object x);
py::object build_dummy_inputs(py::object self, py::object input_dims, py::object dtype);
// Random inputs need every dimension fixed: an open one (None, -1, a symbolic
// name) raises InvalidInputDimensions naming the input, before anything is
// built. `input_dims` is a list of shapes without the batch dimension.
void require_fixed_dimensions(py::handle self, py::handle input_dims);
bool has_open_dimension(py::handle input_dims);
// In a batch built for `input_dims`, the inputs the model declares as scalars
// (shape ()) and that were given the empty shape become 0-d arrays.
void shape_scalar_inputs(py::handle self, py::handle input_dims, py::list batch);
py::object build_dummy_batch(py::object self, py::object dummy_input, py::object batch_size,
                             py::object dtype);
void log_predict_shapes(py::object self, py::object predict_args);

// The duration-bounded index sequence: registers its iterator type in `module`
// and returns the factory bound as _timed_benchmark_iter.
py::object make_timed_benchmark_iter(py::module_& module);
// Remembers the CPU timer class whose readings the loop may take itself.
void remember_cpu_timer(py::object cpu_timer_class);

}  // namespace orvane::frameworks::base_inferencer
