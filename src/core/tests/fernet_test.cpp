/*
 * Checks the Base64 helpers and the Fernet token functions built on them. Base64 is tested in both
 * alphabets, with strict and relaxed decoding, and with decoding into a caller's buffer. The
 * streaming Base64Encoder must give the same text however its input is split. Fernet encryption is
 * pinned to a known token by fixing the time stamp and IV, and round-tripped at sizes around the
 * 16-byte AES block. The _into variants use buffers sized by fernet_token_length and
 * fernet_decrypt_capacity. Bad tokens are forged, some with OpenSSL directly, so that each failure
 * kind must raise InvalidFernetToken.
 */
#include "core/common/data_interface/fernet.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/common/data_interface/base64.hpp"

namespace orvane::core {
namespace {

// A token of the reference format: key, time stamp, IV and plaintext fixed.
constexpr const char* kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
// The exact output expected from fernet_encrypt for kKey, the text "hello", time stamp 499162800
// and counting_iv.
constexpr const char* kToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_"
    "5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

// IV bytes are 0, 1, 2, ... so that encryption is repeatable.
FernetIv counting_iv() {
  FernetIv iv{};
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(i);
  return iv;
}

TEST(Base64, RoundTripsBothAlphabetsAndRejectsMalformedText) {
  // Nine bytes with an embedded NUL need the length constructor; prefixes of length 0 to 9 cover
  // every remainder modulo 3.
  const std::string bytes("\xfb\xff\x00\x10hello", 9);
  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    for (size_t length = 0; length <= bytes.size(); ++length) {
      const std::string part = bytes.substr(0, length);
      EXPECT_EQ(base64_decode(base64_encode(part, alphabet), alphabet), part);
    }
  }
  // 0xfb 0xff splits into 6-bit groups 62, 63 and 60, so it hits exactly the two characters the
  // alphabets differ on.
  EXPECT_EQ(base64_encode("\xfb\xff", Base64Alphabet::Standard), "+/8=");
  EXPECT_EQ(base64_encode("\xfb\xff", Base64Alphabet::UrlSafe), "-_8=");
  // Strict decoding refuses missing padding, padding mid-text, excess padding, text after padding
  // and spaces.
  for (const char* bad : {"abc", "ab=c", "a===", "-_8=x", "a b="}) {
    EXPECT_FALSE(base64_decode(bad, Base64Alphabet::UrlSafe)) << bad;
  }
  // Standard-alphabet characters are refused when decoding URL-safe text.
  EXPECT_FALSE(base64_decode("+/8=", Base64Alphabet::UrlSafe));
}

TEST(Base64, RelaxedDecodingSkipsWhiteSpaceAndTakesAnyCompletePadding) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // Relaxed decoding skips space, tab, newline, carriage return and form feed, but not vertical
  // tab. Padding may be absent, partial or full. Excess padding, text after padding, a lone
  // leftover character or a lone "=" all fail.
  const Case cases[] = {
      {"-_8=", std::string("\xfb\xff")},
      {"-_8", std::string("\xfb\xff")},
      {" -_\n8=\r\n", std::string("\xfb\xff")},
      {"-_8=\t\f", std::string("\xfb\xff")},
      {"aGk", std::string("hi")},
      {"aGk=", std::string("hi")},
      {"YQ", std::string("a")},
      {"YQ=", std::string("a")},
      {"YQ==", std::string("a")},
      {"", std::string()},
      {"-_8==", std::nullopt},
      {"YQ===", std::nullopt},
      {"-_8=A", std::nullopt},
      {"a", std::nullopt},
      {"+/8=", std::nullopt},
      {"-_8\v", std::nullopt},
      {"-_!8", std::nullopt},
      {"=", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(base64_decode_relaxed(text, Base64Alphabet::UrlSafe), bytes) << text;
  }
}

TEST(Base64, EncoderGivesTheSameTextForAnySplitOfItsInput) {
  std::string bytes(50, '\0');
  // 50 bytes leaves 50 mod 3 = 2 bytes for a final partial group.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 5);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const std::string whole = base64_encode(bytes, Base64Alphabet::UrlSafe);
  ASSERT_EQ(whole.size(), base64_encoded_length(bytes.size()));
  // Splits of 0 to 5 bytes make the encoder carry 0, 1 or 2 pending bytes between add calls,
  // including empty adds.
  for (size_t first = 0; first <= 5; ++first) {
    for (size_t second = 0; second <= 5; ++second) {
      // Prefilled with '?', so any position the encoder skips shows up; finish returns the number
      // of characters written.
      std::string text(whole.size(), '?');
      Base64Encoder encoder(Base64Alphabet::UrlSafe, text.data());
      encoder.add(data, first);
      encoder.add(data + first, second);
      encoder.add(data + first + second, bytes.size() - first - second);
      EXPECT_EQ(encoder.finish(), whole.size());
      EXPECT_EQ(text, whole) << first << " " << second;
    }
  }
}

TEST(Base64, DecodesIntoACallersBuffer) {
  uint8_t out[6] = {};
  // Returns the decoded byte count; "aGVsbG8=" decodes to five bytes.
  EXPECT_EQ(base64_decode_into("aGVsbG8=", Base64Alphabet::Standard, out), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "hello");
  EXPECT_EQ(base64_decode_into("", Base64Alphabet::Standard, out), 0u);
  // Failures here are truncation, a bad character, padding mid-text and excess padding; each gives
  // an empty result.
  for (const char* bad : {"aGV", "a*VsbG8=", "aGVs=G8=", "aGVsb==="}) {
    EXPECT_FALSE(base64_decode_into(bad, Base64Alphabet::Standard, out)) << bad;
  }
}

TEST(Fernet, MatchesTheReferenceTokenAndDecryptsIt) {
  FernetKey key(kKey);
  // Fixing the time stamp and IV makes the token byte-for-byte comparable.
  EXPECT_EQ(fernet_encrypt(key, "hello", 499162800, counting_iv()), kToken);
  // Decades old: the time stamp is never examined.
  EXPECT_EQ(fernet_decrypt(key, kToken), "hello");
}

TEST(Fernet, RoundTripsAnySizeWithFreshIvs) {
  FernetKey key(kKey);
  // Sizes straddle the 16-byte block: empty, partial, exact and one over.
  for (size_t size : {0u, 1u, 15u, 16u, 17u, 4096u}) {
    const std::string data(size, 'x');
    const std::string first = fernet_encrypt(key, data), second = fernet_encrypt(key, data);
    // Without a given IV and time stamp, two encryptions of the same data differ.
    EXPECT_NE(first, second);
    EXPECT_EQ(fernet_decrypt(key, first), data);
    EXPECT_EQ(fernet_decrypt(key, second), data);
  }
}

TEST(Fernet, EncryptsAndDecryptsThroughCallersBuffersAcrossManyPieces) {
  FernetKey key(kKey);
  // Larger than several of the cipher's pieces, and not a whole number of them.
  std::string data(200 * 1024 + 7, '\0');
  // The i / 256 term keeps the byte pattern from repeating every 256 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 256);
  std::string token(fernet_token_length(data.size()), '\0');
  fernet_encrypt_into(key, data, 42, counting_iv(), token.data(), token.size());
  // The buffer variant must produce exactly what the string variant gives for the same time stamp
  // and IV.
  EXPECT_EQ(token, fernet_encrypt(key, data, 42, counting_iv()));

  std::vector<uint8_t> plaintext(fernet_decrypt_capacity(token.size()));
  const size_t size = fernet_decrypt_into(key, token, plaintext.data(), plaintext.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plaintext.data()), size), data);

  // Token length depends only on plaintext length: five bytes give the reference token's length.
  EXPECT_EQ(fernet_token_length(5), std::string(kToken).size());
  // A 10-byte buffer is too small for either direction, and both calls throw Error.
  EXPECT_THROW(fernet_encrypt_into(key, "hello", token.data(), 10), Error);
  EXPECT_THROW(fernet_decrypt_into(key, kToken, plaintext.data(), 10), Error);
}

TEST(Fernet, RejectsEveryKindOfBadToken) {
  FernetKey key(kKey);
  // A second valid key, used to sign a token that kKey must not accept.
  FernetKey other("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  std::string raw = *base64_decode(kToken, Base64Alphabet::UrlSafe);
  auto encoded = [](std::string bytes) { return base64_encode(bytes, Base64Alphabet::UrlSafe); };

  std::string wrong_version = raw;
  // Byte 0 carries the version; 0x80 is the one this token format writes.
  wrong_version[0] = '\x81';
  std::string flipped_cipher = raw;
  // Version (1) + time stamp (8) + IV (16) puts byte 30 inside the ciphertext, so only the HMAC
  // check can catch it.
  flipped_cipher[30] ^= 1;
  const std::string cases[] = {
      "<xml/>",                                // not Base64
      encoded(raw.substr(0, 60)),              // too short
      encoded(raw.substr(0, raw.size() - 1)),  // not whole blocks
      encoded(wrong_version),                  // unknown version
      encoded(flipped_cipher),                 // HMAC mismatch
      fernet_encrypt(other, "hello"),          // another key
  };
  for (const auto& token : cases) EXPECT_THROW(fernet_decrypt(key, token), InvalidFernetToken);
}

TEST(Fernet, RejectsASignedTokenWithBadPadding) {
  // A block of zeros encrypted without padding, then signed properly.
  const std::string raw_key = *base64_decode(kKey, Base64Alphabet::UrlSafe);
  const auto* key_bytes = reinterpret_cast<const uint8_t*>(raw_key.data());
  const FernetIv iv = counting_iv();
  uint8_t block[32] = {};
  int written = 0;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // The last 16 key bytes are the AES key; the first 16 sign the token in HMAC below.
  ASSERT_EQ(EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key_bytes + 16, iv.data()), 1);
  // With padding off, the zero block encrypts to one block whose decrypted last byte is 0, which
  // is not valid PKCS#7 padding.
  EVP_CIPHER_CTX_set_padding(context, 0);
  const uint8_t zeros[16] = {};
  ASSERT_EQ(EVP_EncryptUpdate(context, block, &written, zeros, 16), 1);
  EVP_CIPHER_CTX_free(context);
  ASSERT_EQ(written, 16);

  // Builds version 0x80, an all-zero time stamp, IV, ciphertext and then a valid HMAC-SHA256 over
  // all of it, so only the padding check can fail.
  std::string token("\x80", 1);
  token += std::string(8, '\0');
  token.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  token.append(reinterpret_cast<const char*>(block), 16);
  uint8_t mac[32];
  unsigned int mac_length = 0;
  HMAC(EVP_sha256(), key_bytes, 16, reinterpret_cast<const uint8_t*>(token.data()), token.size(),
       mac, &mac_length);
  token.append(reinterpret_cast<const char*>(mac), mac_length);

  FernetKey key(kKey);
  const std::string text = base64_encode(token, Base64Alphabet::UrlSafe);
  EXPECT_THROW(fernet_decrypt(key, text), InvalidFernetToken);
  // The decrypted block never stays in the caller's buffer.
  std::vector<uint8_t> out(fernet_decrypt_capacity(text.size()), 0xAA);
  EXPECT_THROW(fernet_decrypt_into(key, text, out.data(), out.size()), InvalidFernetToken);
  // The 0xAA fill shows the first 16 bytes were overwritten with zeros rather than left as they
  // were.
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 16, [](uint8_t byte) { return byte == 0; }));
}

TEST(Fernet, KeysMustBeUrlSafeBase64Of32BytesAndNeverShowUp) {
  // Bad keys are: empty, short, extra padding, standard-alphabet characters, and too long (48
  // characters decode to 36 bytes).
  for (const char* bad : {"", "short", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4==",
                          "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=",
                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    try {
      FernetKey key(bad);
      ADD_FAILURE() << bad;
    } catch (const InvalidFernetKey& error) {
      // The error text must not contain the key; the empty key is skipped because find("") always
      // matches.
      if (*bad) EXPECT_EQ(std::string(error.what()).find(bad), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orvane::core
