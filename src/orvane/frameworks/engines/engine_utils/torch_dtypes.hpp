// The numpy-to-torch dtype table that the TensorRT engine module and its
// binding module each keep (one table per module, built the same way).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::frameworks::engines {

namespace py = pybind11;

// The eleven numpy scalar types (bool, the integer, floating and complex
// types) mapped to the torch dtypes of the same names, in that order.
inline py::dict numpy_to_torch_table(py::handle np, py::handle torch) {
  static const char* const names[] = {"bool",    "uint8",     "int8",      "int16",
                                      "int32",   "int64",     "float16",   "float32",
                                      "float64", "complex64", "complex128"};
  py::dict table;
  for (const char* name : names) {
    const std::string numpy_name = std::string(name) == "bool" ? "bool_" : name;
    table[np.attr(numpy_name.c_str())] = torch.attr(name);
  }
  return table;
}

}  // namespace orvane::frameworks::engines
