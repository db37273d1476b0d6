// Fernet tokens: version byte 0x80, a big-endian 64-bit timestamp, a 16-byte
// IV, the AES-128-CBC ciphertext (PKCS#7 padding) and an HMAC-SHA256 over all
// of that, the whole as URL-safe Base64 text. Keys are the URL-safe Base64 text
// of 32 bytes: 16 bytes of signing key, then 16 bytes of encryption key.
//
// Errors never carry key material or data: a bad key is an InvalidFernetKey,
// anything wrong with a token an InvalidFernetToken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/error.hpp"

namespace orvane::core {

class InvalidFernetKey : public Error {
 public:
  InvalidFernetKey()
      : Error(ErrorKind::InvalidArgument, "Fernet key must be 32 url-safe base64-encoded bytes.") {}
};

class InvalidFernetToken : public Error {
 public:
  explicit InvalidFernetToken(const std::string& reason)
      : Error(ErrorKind::InvalidArgument, "Invalid Fernet token: " + reason) {}
};

class FernetKey {
 public:
  // Throws InvalidFernetKey unless `text` is the URL-safe Base64 of 32 bytes
  // (read as base64_decode_relaxed reads it, like tokens).
  explicit FernetKey(std::string_view text);
  ~FernetKey();
  FernetKey(const FernetKey&) = delete;
  FernetKey& operator=(const FernetKey&) = delete;

  const uint8_t* signing_key() const { return bytes_.data(); }
  const uint8_t* encryption_key() const { return bytes_.data() + 16; }

 private:
  std::array<uint8_t, 32> bytes_{};
};

using FernetIv = std::array<uint8_t, 16>;

// The token for `plaintext`, stamped `timestamp` and encrypted with `iv`.
std::string fernet_encrypt(const FernetKey& key, std::string_view plaintext, uint64_t timestamp,
                           const FernetIv& iv);
// The same with the current time and a fresh random IV.
std::string fernet_encrypt(const FernetKey& key, std::string_view plaintext);

// The length of the token text for a plaintext of `plaintext_size` bytes.
// Throws for a plaintext too large for one token.
size_t fernet_token_length(size_t plaintext_size);

// Writes the token text for `plaintext` into `out`, which must be exactly
// fernet_token_length(plaintext.size()) characters long. The raw token is
// never gathered in memory: each piece of ciphertext is signed and encoded
// as it comes out of the cipher.
void fernet_encrypt_into(const FernetKey& key, std::string_view plaintext, uint64_t timestamp,
                         const FernetIv& iv, char* out, size_t out_size);
// The same with the current time and a fresh random IV.
void fernet_encrypt_into(const FernetKey& key, std::string_view plaintext, char* out,
                         size_t out_size);

// The room fernet_decrypt_into needs for a token of `token_size` characters.
size_t fernet_decrypt_capacity(size_t token_size);

// Decrypts `token` into `out` (at least fernet_decrypt_capacity(token.size())
// bytes, which also serve as working space) and returns the plaintext size;
// the plaintext starts at `out`. Errors as fernet_decrypt; on an error `out`
// holds no plaintext.
size_t fernet_decrypt_into(const FernetKey& key, std::string_view token, uint8_t* out,
                           size_t out_size);

// The plaintext of `token`. Its timestamp is not examined: tokens of any age
// are accepted. Throws InvalidFernetToken for text that is not a token of
// this key (bad Base64, wrong length or version, HMAC mismatch, bad padding).
// The token text is read as base64_decode_relaxed reads it.
std::string fernet_decrypt(const FernetKey& key, std::string_view token);

}  // namespace orvane::core
