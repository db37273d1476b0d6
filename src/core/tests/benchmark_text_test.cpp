/*
 * Checks the text helpers behind a benchmark result's printed form. They cover the unit each field
 * name gets, two-decimal numbers written without exponents, JSON string escaping to ASCII, and the
 * assembled block with one member per line.
 */
#include "core/common/data_classes/benchmark_text.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane::core {
namespace {

TEST(UnitSuffix, ThroughputMemoryAndTimes) {
  EXPECT_STREQ(unit_suffix("throughput"), " fps");
  EXPECT_STREQ(unit_suffix("model_memory_used"), " mb");
  EXPECT_STREQ(unit_suffix("total_memory_size"), " mb");
  EXPECT_STREQ(unit_suffix("batch_inf_time_variance"), " ms");
  EXPECT_STREQ(unit_suffix("h_to_d_mean"), " ms");
}

TEST(FormatTwoDecimals, RoundsAndNeverUsesExponents) {
  EXPECT_EQ(format_two_decimals(29.684499430628303), "29.68");
  EXPECT_EQ(format_two_decimals(33.687615394592285), "33.69");
  // 24.89509… rounds up to 24.90, and the trailing zero is kept.
  EXPECT_EQ(format_two_decimals(24.89509298527537), "24.90");
  EXPECT_EQ(format_two_decimals(0.004), "0.00");
  EXPECT_EQ(format_two_decimals(-1.5), "-1.50");
  EXPECT_EQ(format_two_decimals(1e20), "100000000000000000000.00");
  // 1e308 is written out in full: 309 integer digits, then the point and two decimals.
  EXPECT_EQ(format_two_decimals(1e308).size(), 309u + 3u);
  EXPECT_EQ(format_two_decimals(std::nan("")), "nan");
  EXPECT_EQ(format_two_decimals(-HUGE_VAL), "-inf");
}

TEST(JsonString, EscapesLikeAsciiJson) {
  EXPECT_EQ(json_string(U"plain"), "\"plain\"");
  EXPECT_EQ(json_string(U"a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json_string(U"\n\r\t\b\f"), "\"\\n\\r\\t\\b\\f\"");
  EXPECT_EQ(json_string(U"\x01\x7f"), "\"\\u0001\\u007f\"");
  EXPECT_EQ(json_string(U"\u00e9"), "\"\\u00e9\"");
  // A character above U+FFFF is split into a UTF-16 surrogate pair, and each half is escaped.
  EXPECT_EQ(json_string(U"\U0001F600"), "\"\\ud83d\\ude00\"");
}

TEST(BenchmarkText, WritesOneLinePerMember) {
  std::vector<JsonMember> fields = {
      {"batch_size", JsonInteger{"1"}},
      {"throughput", 29.684499430628303},
      {"include_io", true},
      {"framework_type", std::u32string(U"onnx")},
      {"d_to_h_variance", JsonNull{}},
  };
  // Of these members only throughput becomes a quoted two-decimal string with its unit. The others
  // keep their JSON form, and the integer's digits come out bare.
  EXPECT_EQ(benchmark_text(fields),
            "<ModelBenchmarks: {\n"
            "    \"batch_size\": 1,\n"
            "    \"throughput\": \"29.68 fps\",\n"
            "    \"include_io\": true,\n"
            "    \"framework_type\": \"onnx\",\n"
            "    \"d_to_h_variance\": null\n"
            "}>");
  // With no members, the braces close on the same line.
  EXPECT_EQ(benchmark_text({}), "<ModelBenchmarks: {}>");
}

}  // namespace
}  // namespace orvane::core
