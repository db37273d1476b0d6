// The scan of the process arguments behind the "device=" selection of the
// CUDA wrapper.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::core {

// The position of the first argument equal to `flag` (whole text, same case)
// that has another argument after it. Entries without a text are nullopt and
// never match.
std::optional<std::size_t> find_flag_with_value(
    const std::vector<std::optional<std::string>>& arguments, std::string_view flag);

}  // namespace orvane::core
