// Base64 text in the two alphabets checkpoints use: the standard one (the form
// in which the built-in key is stored) and the URL-safe one (Fernet keys and
// tokens). Strict decoding requires padding and accepts nothing outside the
// alphabet; relaxed decoding accepts the text forms Fernet keys and tokens
// take in files and settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::core {

enum class Base64Alphabet { Standard, UrlSafe };

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet);

// The length of the Base64 text of `size` bytes.
size_t base64_encoded_length(size_t size);

// Base64 text written piece by piece into a caller's buffer, so that data
// produced in pieces (a cipher's output) never has to be gathered first.
class Base64Encoder {
 public:
  // `out` must hold base64_encoded_length() of all the bytes that are added.
  Base64Encoder(Base64Alphabet alphabet, char* out);
  void add(const uint8_t* bytes, size_t size);
  // Writes the last group with its padding; returns the length of the text.
  size_t finish();

 private:
  const char* symbols_;
  char* start_;
  char* next_;
  uint8_t pending_[3] = {};
  size_t pending_size_ = 0;
};

// The decoded bytes, or nothing when `text` is not padded Base64 of `alphabet`.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet);

// The same decoding into `out`, which must hold text.size() / 4 * 3 bytes:
// the number of bytes written, or nothing for malformed text (the contents
// of `out` are then unspecified).
std::optional<size_t> base64_decode_into(std::string_view text, Base64Alphabet alphabet,
                                         uint8_t* out);

// Relaxed decoding, the way Fernet keys and tokens are read: ASCII white space
// (blank, tab, line feed, form feed, carriage return) anywhere is skipped, so
// a trailing newline or 76-column wrapping is fine; the closing "=" padding
// may be complete, partial or missing, but never more than the last group
// needs, and nothing but white space may follow it. The unused low bits of
// the last symbol are not checked. `out` must hold
// base64_relaxed_capacity(text.size()) bytes.
size_t base64_relaxed_capacity(size_t text_size);
std::optional<size_t> base64_decode_relaxed_into(std::string_view text, Base64Alphabet alphabet,
                                                 uint8_t* out);
std::optional<std::string> base64_decode_relaxed(std::string_view text, Base64Alphabet alphabet);

}  // namespace orvane::core
