#pragma once

namespace orvane::core {

// The package version text, published as orvane.version.version.
inline constexpr const char* kVersion = "3.9.0";

}  // namespace orvane::core
