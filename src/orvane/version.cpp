/*
 * Publishes the core version constant as `version` in orvane.version.
 */
#include "core/version.hpp"
#include "binding/module_registry.hpp"

namespace orvane {

ORVANE_MODULE("orvane.version", m) {
  m.attr("version") = orvane::core::kVersion;
}

}  // namespace orvane
