// Import-order guards for framework libraries that cannot share a process in
// any order.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::frameworks::base_inferencer {

namespace py = pybind11;

// Some builds of TensorFlow and of torch's kernel compiler (triton, which
// torchvision and torch's graph compiler load) crash the interpreter when
// triton's native library is loaded after TensorFlow's; the other order is
// safe. Call this right before a first import of TensorFlow (or of a library
// that imports it): while TensorFlow is not loaded yet it loads triton first,
// when it is installed. Nothing happens once either is loaded.
void load_triton_before_tensorflow();

}  // namespace orvane::frameworks::base_inferencer
