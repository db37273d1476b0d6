#pragma once

namespace orvane::binding {

// Registers the translation of native-core errors into Python exceptions.
void register_error_translation();

}  // namespace orvane::binding
