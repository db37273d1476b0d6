#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "binding/raising.hpp"
#include "core/common/error.hpp"

namespace orvane::binding {

// Registers the translation of native-core errors into Python exceptions.
void register_error_translation();

// The Python exception instance that `error` translates to (not raised), for
// code that reports a core failure as the cause of a package error.
pybind11::object python_exception(const core::Error& error);

// Python text for a message or path of the core: UTF-8, undecodable bytes kept
// as surrogate escapes the way the platform decodes file names.
pybind11::str core_text(const std::string& text);

}  // namespace orvane::binding
