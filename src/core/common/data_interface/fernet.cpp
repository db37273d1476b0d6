#include "core/common/data_interface/fernet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <memory>

#include "core/common/data_interface/base64.hpp"

namespace orvane::core {

namespace {

constexpr uint8_t kVersion = 0x80;
constexpr size_t kHeaderSize = 1 + 8 + 16;  // version, timestamp, IV
constexpr size_t kMacSize = 32;
constexpr size_t kBlockSize = 16;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

CipherContext new_cipher_context() {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw Error(ErrorKind::Runtime, "could not allocate a cipher context");
  return context;
}

std::array<uint8_t, kMacSize> mac_of(const FernetKey& key, const uint8_t* data, size_t size) {
  std::array<uint8_t, kMacSize> mac{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.signing_key(), 16, data, size, mac.data(), &length) ||
      length != kMacSize) {
    throw Error(ErrorKind::Runtime, "HMAC-SHA256 failed");
  }
  return mac;
}

const uint8_t* as_bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

FernetKey::FernetKey(std::string_view text) {
  std::optional<std::string> decoded = base64_decode(text, Base64Alphabet::UrlSafe);
  if (!decoded || decoded->size() != bytes_.size()) {
    if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
    throw InvalidFernetKey();
  }
  std::copy(decoded->begin(), decoded->end(), bytes_.begin());
  OPENSSL_cleanse(decoded->data(), decoded->size());
}

FernetKey::~FernetKey() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::string fernet_encrypt(const FernetKey& key, std::string_view plaintext, uint64_t timestamp,
                           const FernetIv& iv) {
  if (plaintext.size() > static_cast<size_t>(INT32_MAX) - 2 * kBlockSize) {
    throw Error(ErrorKind::InvalidArgument, "data too large to encrypt in one token");
  }
  std::string token(kHeaderSize + plaintext.size() + kBlockSize + kMacSize, '\0');
  auto* out = reinterpret_cast<uint8_t*>(token.data());
  out[0] = kVersion;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(timestamp >> (56 - 8 * i));
  std::copy(iv.begin(), iv.end(), out + 9);

  CipherContext context = new_cipher_context();
  int written = 0, finished = 0;
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.encryption_key(),
                         iv.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), out + kHeaderSize, &written, as_bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out + kHeaderSize + written, &finished) != 1) {
    throw Error(ErrorKind::Runtime, "AES-128-CBC encryption failed");
  }
  const size_t signed_size = kHeaderSize + static_cast<size_t>(written + finished);
  const auto mac = mac_of(key, out, signed_size);
  std::copy(mac.begin(), mac.end(), out + signed_size);
  token.resize(signed_size + kMacSize);
  return base64_encode(token, Base64Alphabet::UrlSafe);
}

std::string fernet_encrypt(const FernetKey& key, std::string_view plaintext) {
  FernetIv iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    throw Error(ErrorKind::Runtime, "no random bytes available for the IV");
  }
  return fernet_encrypt(key, plaintext, static_cast<uint64_t>(std::time(nullptr)), iv);
}

std::string fernet_decrypt(const FernetKey& key, std::string_view token) {
  std::optional<std::string> raw = base64_decode(token, Base64Alphabet::UrlSafe);
  if (!raw) throw InvalidFernetToken("not URL-safe Base64");
  const auto* data = as_bytes(*raw);
  const size_t size = raw->size();
  if (size < kHeaderSize + kBlockSize + kMacSize || (size - kHeaderSize - kMacSize) % kBlockSize) {
    throw InvalidFernetToken("wrong length");
  }
  if (data[0] != kVersion) throw InvalidFernetToken("unknown version");

  const size_t signed_size = size - kMacSize;
  const auto mac = mac_of(key, data, signed_size);
  if (CRYPTO_memcmp(mac.data(), data + signed_size, kMacSize) != 0) {
    throw InvalidFernetToken("signature mismatch");
  }

  const size_t cipher_size = signed_size - kHeaderSize;
  if (cipher_size > static_cast<size_t>(INT32_MAX)) throw InvalidFernetToken("too large");
  std::string plaintext(cipher_size, '\0');
  auto* out = reinterpret_cast<uint8_t*>(plaintext.data());
  CipherContext context = new_cipher_context();
  int written = 0, finished = 0;
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.encryption_key(),
                         data + 9) != 1 ||
      EVP_DecryptUpdate(context.get(), out, &written, data + kHeaderSize,
                        static_cast<int>(cipher_size)) != 1) {
    throw Error(ErrorKind::Runtime, "AES-128-CBC decryption failed");
  }
  if (EVP_DecryptFinal_ex(context.get(), out + written, &finished) != 1) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw InvalidFernetToken("bad padding");
  }
  plaintext.resize(static_cast<size_t>(written + finished));
  return plaintext;
}

}  // namespace orvane::core
