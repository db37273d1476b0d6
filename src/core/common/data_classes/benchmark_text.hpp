// The fixed text form of a benchmark record: its fields as JSON with an indent
// of 4, every floating-point figure written with two decimals and a unit.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orvane::core {

struct JsonNull {};
// An integer is carried as its decimal digits, so any size survives.
struct JsonInteger {
  std::string digits;
};

using JsonValue = std::variant<JsonNull, bool, JsonInteger, double, std::u32string>;
using JsonMember = std::pair<std::string, JsonValue>;

// " fps" for throughput, " mb" for memory figures, " ms" for everything else.
const char* unit_suffix(const std::string& field_name);

// A double in fixed-point notation with two digits after the point.
std::string format_two_decimals(double value);

// A JSON string literal: quotes, escapes, and \uXXXX for everything outside
// printable ASCII (surrogate pairs beyond the Basic Multilingual Plane).
std::string json_string(const std::u32string& text);

// "<ModelBenchmarks: {\n    \"field\": value,\n ...\n}>"
std::string benchmark_text(const std::vector<JsonMember>& fields);

}  // namespace orvane::core
