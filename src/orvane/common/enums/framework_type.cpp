/*
 * Builds the FrameworkType text enumeration from the shared frameworks table, so its members,
 * values and their order follow the table's rows.
 */
#include "binding/module_registry.hpp"
#include "orvane/common/enums/text_enum.hpp"
#include "orvane/common/frameworks_table.hpp"

namespace orvane::common::enums {

ORVANE_MODULE("orvane.common.enums.framework_type", m) {
  std::vector<std::pair<const char*, const char*>> members;
  // Every row is taken, including those whose detection or factory order is zero.
  for (const auto& framework : orvane::common::frameworks()) {
    members.emplace_back(framework.member, framework.value);
  }
  m.attr("FrameworkType") = orvane::common::enums::build_text_enum(
      "orvane.common.enums.framework_type", "FrameworkType",
      "A general deep-learning framework, without a version (a framework's version is reported "
      "separately).",
      members, "framework");
}

}  // namespace orvane::common::enums
