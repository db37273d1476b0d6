// Base64 text in the two alphabets checkpoints use: the standard one (the form
// in which the built-in key is stored) and the URL-safe one (Fernet keys and
// tokens). Decoding is strict: padding is required and nothing outside the
// alphabet is accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::core {

enum class Base64Alphabet { Standard, UrlSafe };

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet);

// The decoded bytes, or nothing when `text` is not padded Base64 of `alphabet`.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet);

}  // namespace orvane::core
