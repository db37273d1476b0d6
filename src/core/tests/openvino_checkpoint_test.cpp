#include "core/frameworks/engines/engine_utils/openvino_checkpoint.hpp"

#include <gtest/gtest.h>

namespace orvane::core {
namespace {

TEST(ConfinedMemberName, AcceptsRelativeNamesInsideTheFolder) {
  for (const char* name : {"model.xml", "net/model.xml", "a/b/c.bin", "..model.xml",
                           "net/..x/m.xml", "dir/", "model..xml"}) {
    EXPECT_TRUE(is_confined_member_name(name)) << name;
  }
}

TEST(ConfinedMemberName, RefusesEscapingNames) {
  for (const char* name : {"", "/etc/passwd", "\\evil.xml", "../evil.xml", "net/../../evil.xml",
                           "net/..", "..", "net\\..\\..\\evil", "C:evil.xml", "c:/evil.xml"}) {
    EXPECT_FALSE(is_confined_member_name(name)) << name;
  }
}

TEST(WeightsPath, ReplacesOnlyTheTrailingSuffix) {
  EXPECT_EQ(weights_path_for("/m/net.xml"), "/m/net.bin");
  EXPECT_EQ(weights_path_for("/m/a.xml.d/net.xml"), "/m/a.xml.d/net.bin");
  EXPECT_EQ(weights_path_for("net.xml.xml"), "net.xml.bin");
  EXPECT_EQ(weights_path_for("net"), "net.bin");
  EXPECT_EQ(weights_path_for(".xml"), ".bin");
}

}  // namespace
}  // namespace orvane::core
