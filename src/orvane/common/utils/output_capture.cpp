#include "binding/class_builder.hpp"
#include "orvane/common/utils/utils_parts.hpp"

namespace orvane::binding::utils {
void define_output_capture(py::module_&) {}
}  // namespace orvane::binding::utils
