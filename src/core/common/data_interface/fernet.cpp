/*
 * Implements Fernet on OpenSSL. Encryption builds the 25-byte header and feeds it, followed by
 * each AES-128-CBC ciphertext chunk, to both a streaming HMAC and a Base64Encoder that writes
 * straight into the caller's buffer; the 32-byte MAC comes last. Decryption works within one
 * buffer: it Base64-decodes into `out`, checks length and version, and verifies the HMAC in
 * constant time. It then shifts the ciphertext to the front and decrypts it in place. FernetKey
 * and the failure paths wipe key and plaintext bytes with OPENSSL_cleanse. The string-returning
 * functions size a buffer and call the _into forms.
 */
#include "core/common/data_interface/fernet.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "core/common/data_interface/base64.hpp"

namespace orvane::core {

namespace {

constexpr uint8_t kVersion = 0x80;
// 1 + 8 + 16 = 25 bytes: the IV sits at offsets 9 to 24.
constexpr size_t kHeaderSize = 1 + 8 + 16;  // version, timestamp, IV
// The SHA-256 output size, which is also the trailing MAC length in every token.
constexpr size_t kMacSize = 32;
// The AES block size; ciphertext lengths are always multiples of it.
constexpr size_t kBlockSize = 16;
// Plaintext encrypted, signed and encoded per step: small enough to stay in
// cache between the three passes over it.
constexpr size_t kChunkSize = 48 * 1024;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Throws rather than returning null, so callers use the context without checking it.
CipherContext new_cipher_context() {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw Error(ErrorKind::Runtime, "could not allocate a cipher context");
  return context;
}

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// HMAC-SHA256 with the signing key over data given in pieces.
class StreamingMac {
 public:
  // A failed fetch leaves context_ null, and the check below throws for it as for a failed init;
  // 16 is the signing half of the key.
  explicit StreamingMac(const FernetKey& key) {
    std::unique_ptr<EVP_MAC, MacDeleter> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (hmac) context_.reset(EVP_MAC_CTX_new(hmac.get()));
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (!context_ || EVP_MAC_init(context_.get(), key.signing_key(), 16, parameters) != 1) {
      throw Error(ErrorKind::Runtime, "HMAC-SHA256 failed");
    }
  }
  void add(const uint8_t* data, size_t size) {
    if (EVP_MAC_update(context_.get(), data, size) != 1) {
      throw Error(ErrorKind::Runtime, "HMAC-SHA256 failed");
    }
  }
  // EVP_MAC_final reports the length it wrote, and anything but 32 bytes is treated as failure.
  std::array<uint8_t, kMacSize> finish() {
    std::array<uint8_t, kMacSize> mac{};
    size_t length = 0;
    if (EVP_MAC_final(context_.get(), mac.data(), &length, mac.size()) != 1 || length != kMacSize) {
      throw Error(ErrorKind::Runtime, "HMAC-SHA256 failed");
    }
    return mac;
  }

 private:
  std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context_;
};

// The one-shot form, used when the whole signed region is already in memory. It must equal
// StreamingMac's result over the same bytes, or decryption would reject every token made by
// encryption.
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
  std::optional<std::string> decoded = base64_decode_relaxed(text, Base64Alphabet::UrlSafe);
  // Any decoded length other than 32 is rejected, and a decoded buffer is wiped before the throw
  // because it may hold key bytes.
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

size_t fernet_token_length(size_t plaintext_size) {
  // PKCS#7 always adds between 1 and 16 bytes, so the bound leaves room for the padded size. For
  // example, 20 bytes pad to 32 and 16 bytes pad to 48; the raw token is then 25 + 32 + 32 = 89
  // bytes before Base64.
  if (plaintext_size > static_cast<size_t>(INT32_MAX) - 2 * kBlockSize) {
    throw Error(ErrorKind::InvalidArgument, "data too large to encrypt in one token");
  }
  const size_t padded = (plaintext_size / kBlockSize + 1) * kBlockSize;
  return base64_encoded_length(kHeaderSize + padded + kMacSize);
}

void fernet_encrypt_into(const FernetKey& key, std::string_view plaintext, uint64_t timestamp,
                         const FernetIv& iv, char* out, size_t out_size) {
  // An exact size is demanded, so a wrong buffer is refused before any byte of `out` is written.
  if (out_size != fernet_token_length(plaintext.size())) {
    throw Error(ErrorKind::InvalidArgument, "token buffer of the wrong size");
  }
  uint8_t header[kHeaderSize];
  header[0] = kVersion;
  // Big-endian: i = 0 takes bits 56 to 63, so the most significant byte comes first.
  for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<uint8_t>(timestamp >> (56 - 8 * i));
  std::copy(iv.begin(), iv.end(), header + 9);

  // Header bytes go to the encoder and the MAC before any ciphertext, since the MAC covers
  // version, timestamp, IV and ciphertext in that order.
  Base64Encoder text(Base64Alphabet::UrlSafe, out);
  StreamingMac mac(key);
  text.add(header, kHeaderSize);
  mac.add(header, kHeaderSize);

  CipherContext context = new_cipher_context();
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.encryption_key(),
                         iv.data()) != 1) {
    throw Error(ErrorKind::Runtime, "AES-128-CBC encryption failed");
  }
  // EVP_EncryptUpdate may emit up to one block more than the current input, held back from an
  // earlier call, so each piece needs kChunkSize + kBlockSize bytes of room.
  std::vector<uint8_t> cipher(kChunkSize + kBlockSize);
  const uint8_t* in = as_bytes(plaintext);
  // An empty plaintext skips the loop; the final call below still yields one whole padding block.
  for (size_t done = 0; done < plaintext.size();) {
    const size_t step = std::min(kChunkSize, plaintext.size() - done);
    int written = 0;
    if (EVP_EncryptUpdate(context.get(), cipher.data(), &written, in + done,
                          static_cast<int>(step)) != 1) {
      throw Error(ErrorKind::Runtime, "AES-128-CBC encryption failed");
    }
    // `written` can differ from `step`, because CBC holds back a partial block; the MAC and the
    // encoder get exactly the bytes produced, in the same order.
    mac.add(cipher.data(), static_cast<size_t>(written));
    text.add(cipher.data(), static_cast<size_t>(written));
    done += step;
  }
  int finished = 0;
  // With the default PKCS#7 padding this emits the last block, which includes the padding.
  if (EVP_EncryptFinal_ex(context.get(), cipher.data(), &finished) != 1) {
    throw Error(ErrorKind::Runtime, "AES-128-CBC encryption failed");
  }
  mac.add(cipher.data(), static_cast<size_t>(finished));
  text.add(cipher.data(), static_cast<size_t>(finished));
  // The MAC is appended after the ciphertext, and finish flushes the encoder's last partial group.
  const auto signature = mac.finish();
  text.add(signature.data(), signature.size());
  text.finish();
}

void fernet_encrypt_into(const FernetKey& key, std::string_view plaintext, char* out,
                         size_t out_size) {
  // A fresh IV from RAND_bytes for every token; the value is only used if RAND_bytes succeeds.
  FernetIv iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    throw Error(ErrorKind::Runtime, "no random bytes available for the IV");
  }
  fernet_encrypt_into(key, plaintext, static_cast<uint64_t>(std::time(nullptr)), iv, out, out_size);
}

std::string fernet_encrypt(const FernetKey& key, std::string_view plaintext, uint64_t timestamp,
                           const FernetIv& iv) {
  // The string is sized exactly and fully overwritten by the encoder, so the initial zeros never
  // show.
  std::string token(fernet_token_length(plaintext.size()), '\0');
  fernet_encrypt_into(key, plaintext, timestamp, iv, token.data(), token.size());
  return token;
}

std::string fernet_encrypt(const FernetKey& key, std::string_view plaintext) {
  std::string token(fernet_token_length(plaintext.size()), '\0');
  fernet_encrypt_into(key, plaintext, token.data(), token.size());
  return token;
}

// The room for the raw decoded token. That is enough because the plaintext is always shorter than
// the raw token.
size_t fernet_decrypt_capacity(size_t token_size) {
  return base64_relaxed_capacity(token_size);
}

size_t fernet_decrypt_into(const FernetKey& key, std::string_view token, uint8_t* out,
                           size_t out_size) {
  // `out` first holds the whole raw token, so anything under the decode capacity is refused up
  // front.
  if (out_size < fernet_decrypt_capacity(token.size())) {
    throw Error(ErrorKind::InvalidArgument, "plaintext buffer too small");
  }
  // The raw token is decoded into `out` itself; once it is verified, its
  // ciphertext is moved to the front and decrypted in place.
  const std::optional<size_t> decoded =
      base64_decode_relaxed_into(token, Base64Alphabet::UrlSafe, out);
  if (!decoded) throw InvalidFernetToken("not URL-safe Base64");
  const uint8_t* data = out;
  const size_t size = *decoded;
  // The minimum is 25 + 16 + 32 = 73 bytes, and the ciphertext part must be whole blocks: 89 gives
  // 89 - 57 = 32, accepted, while 90 gives 33, rejected.
  if (size < kHeaderSize + kBlockSize + kMacSize || (size - kHeaderSize - kMacSize) % kBlockSize) {
    throw InvalidFernetToken("wrong length");
  }
  if (data[0] != kVersion) throw InvalidFernetToken("unknown version");

  // The MAC covers header and ciphertext, everything except the last 32 bytes.
  const size_t signed_size = size - kMacSize;
  const auto mac = mac_of(key, data, signed_size);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(mac.data(), data + signed_size, kMacSize) != 0) {
    throw InvalidFernetToken("signature mismatch");
  }

  const size_t cipher_size = signed_size - kHeaderSize;
  // EVP_DecryptUpdate takes an int length.
  if (cipher_size > static_cast<size_t>(INT32_MAX)) throw InvalidFernetToken("too large");
  FernetIv iv{};
  // The IV is copied out before the memmove below overwrites the header bytes that hold it.
  std::copy(data + 9, data + kHeaderSize, iv.begin());
  // The source and destination overlap, so memmove is needed; the MAC bytes beyond cipher_size are
  // left untouched.
  std::memmove(out, out + kHeaderSize, cipher_size);
  CipherContext context = new_cipher_context();
  int written = 0, finished = 0;
  // Decrypts with input and output at the same address. With padding on, the update holds back the
  // last block.
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.encryption_key(),
                         iv.data()) != 1 ||
      EVP_DecryptUpdate(context.get(), out, &written, out, static_cast<int>(cipher_size)) != 1) {
    // Wipes whatever partial plaintext the update may already have written.
    OPENSSL_cleanse(out, cipher_size);
    throw Error(ErrorKind::Runtime, "AES-128-CBC decryption failed");
  }
  // Final checks and strips the padding. For a 20-byte plaintext, 32 bytes of ciphertext give 16
  // from the update and 4 from final, 20 in all.
  if (EVP_DecryptFinal_ex(context.get(), out + written, &finished) != 1) {
    OPENSSL_cleanse(out, cipher_size);
    throw InvalidFernetToken("bad padding");
  }
  return static_cast<size_t>(written + finished);
}

std::string fernet_decrypt(const FernetKey& key, std::string_view token) {
  // Starts at the decode capacity, then is shrunk to the plaintext size that was returned.
  std::string plaintext(fernet_decrypt_capacity(token.size()), '\0');
  const size_t size = fernet_decrypt_into(key, token, reinterpret_cast<uint8_t*>(plaintext.data()),
                                          plaintext.size());
  plaintext.resize(size);
  return plaintext;
}

}  // namespace orvane::core
