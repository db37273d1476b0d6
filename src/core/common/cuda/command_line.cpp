/*
 * Returns the index of the first argument that equals a flag and still has a value argument after
 * it.
 */
#include "core/common/cuda/command_line.hpp"

namespace orvane::core {

std::optional<std::size_t> find_flag_with_value(
    const std::vector<std::optional<std::string>>& arguments, std::string_view flag) {
  for (std::size_t k = 0; k + 1 < arguments.size(); ++k) {
    if (arguments[k] && *arguments[k] == flag) return k;
  }
  return std::nullopt;
}

}  // namespace orvane::core
