/*
 * Table-driven check of find_flag_with_value, which returns the index of the first argument
 * exactly equal to the flag that still has an argument after it.
 */
#include "core/common/cuda/command_line.hpp"

#include <gtest/gtest.h>

namespace orvane::core {
namespace {

using Arguments = std::vector<std::optional<std::string>>;

TEST(FindFlagWithValue, FirstOccurrenceThatHasANextArgument) {
  struct Case {
    Arguments arguments;
    std::optional<std::size_t> expected;
  };
  // Matching is exact and case-sensitive, so "device=2" in one token and "DEVICE=" never match.
  // Index 0 is not skipped. A trailing flag with no value is ignored, while an earlier flag with a
  // value wins. Null entries are stepped over without ending the search.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"prog"}, std::nullopt},
      {{"prog", "run"}, std::nullopt},
      {{"prog", "device=", "2"}, 1},
      {{"prog", "device="}, std::nullopt},
      {{"prog", "device=2"}, std::nullopt},
      {{"prog", "DEVICE=", "2"}, std::nullopt},
      {{"prog", "device=", "1", "device=", "3"}, 1},
      {{"prog", "x", "device=", "1", "device="}, 2},
      {{"device=", "4"}, 0},
      {{"prog", std::nullopt, "device=", "5"}, 2},
  };
  for (const auto& [arguments, expected] : cases) {
    EXPECT_EQ(find_flag_with_value(arguments, "device="), expected);
  }
}

}  // namespace
}  // namespace orvane::core
