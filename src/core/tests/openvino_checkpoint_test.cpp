/*
 * Checks that weights_path_for swaps only a final .xml for .bin, leaves earlier .xml text alone
 * and appends .bin when that suffix is absent.
 */
#include "core/frameworks/engines/engine_utils/openvino_checkpoint.hpp"

#include <gtest/gtest.h>

namespace orvane::core {
namespace {

TEST(WeightsPath, ReplacesOnlyTheTrailingSuffix) {
  EXPECT_EQ(weights_path_for("/m/net.xml"), "/m/net.bin");
  EXPECT_EQ(weights_path_for("/m/a.xml.d/net.xml"), "/m/a.xml.d/net.bin");
  EXPECT_EQ(weights_path_for("net.xml.xml"), "net.xml.bin");
  EXPECT_EQ(weights_path_for("net"), "net.bin");
  EXPECT_EQ(weights_path_for(".xml"), ".bin");
}

}  // namespace
}  // namespace orvane::core
