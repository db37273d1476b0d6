// What the binding module (trt_engine_binding.cpp) and the engine runner
// both work out about a binding, so that the buffers the module allocates and
// the inputs the runner accepts are sized and placed by the same rules. Each
// caller passes its own module's globals (trt, np, InferenceHardware): the
// two modules keep separate ones.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::frameworks::engines::engine_utils {

namespace py = pybind11;

// The numpy element type of the engine's binding `index`.
py::object binding_numpy_type(py::handle trt, py::handle engine, py::handle index);

// The bytes a binding of numpy element type `np_type` takes at `shape`: the
// shape's element count times the element size.
py::object binding_nbytes(py::handle trt, py::handle np, py::handle np_type, py::handle shape);

// Whether results are handed out in host memory (numpy arrays copied back
// from the device) rather than as torch tensors on the GPU. The runner holds
// its output device as the InferenceHardware member it was made into, so
// identity decides.
bool outputs_to_cpu(py::handle output_device, py::handle inference_hardware);

}  // namespace orvane::frameworks::engines::engine_utils
