#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/common/error.hpp"

namespace orvane::binding {

// Registers the translation of native-core errors into Python exceptions.
void register_error_translation();

// The Python exception instance that `error` translates to (not raised), for
// code that reports a core failure as the cause of a package error.
pybind11::object python_exception(const core::Error& error);

// Raises `type(message)` with `cause` as its __cause__ (and context).
[[noreturn]] void raise_from(pybind11::handle type, const std::string& message,
                             pybind11::handle cause);
// Raises `type(message)` while handling `context`: the error is shown as having
// occurred during the other one, without being its declared cause.
[[noreturn]] void raise_during(pybind11::handle type, const std::string& message,
                               pybind11::handle context);

// Python text for a message or path of the core: UTF-8, undecodable bytes kept
// as surrogate escapes the way the platform decodes file names.
pybind11::str core_text(const std::string& text);

}  // namespace orvane::binding
