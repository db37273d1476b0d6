/*
 * Converts between bytes and Base64 text in the standard and URL-safe alphabets. Base64Encoder
 * turns whole 3-byte groups into four symbols and carries up to two leftover bytes between add
 * calls until finish pads them. base64_encode sizes its output once with base64_encoded_length.
 * Strict decoding requires whole padded groups and uses a 256-entry reverse table. Relaxed
 * decoding tries the strict path first and, only on failure, scans symbol by symbol, skipping
 * white space and accepting short padding.
 */
#include "core/common/data_interface/base64.hpp"

#include <array>
#include <cstdint>

namespace orvane::core {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const char* symbols(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
}

// Symbol -> 6-bit value, -1 for bytes outside the alphabet.
std::array<int8_t, 256> reverse_table(Base64Alphabet alphabet) {
  std::array<int8_t, 256> table;
  table.fill(-1);
  const char* chars = symbols(alphabet);
  // Unlisted bytes keep -1, "=" included, so decoders tell padding apart by looking at the raw
  // byte.
  for (int value = 0; value < 64; ++value) table[static_cast<uint8_t>(chars[value])] = value;
  return table;
}

// Writes the text of `count` whole 3-byte groups.
char* encode_groups(const char* chars, const uint8_t* in, size_t count, char* next) {
  for (size_t g = 0; g < count; ++g, in += 3, next += 4) {
    // Three bytes give 24 bits read as four 6-bit indices. "Man" is 0x4d616e, which gives 19, 22,
    // 5 and 46, i.e. "TWFu".
    const uint32_t group = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    next[0] = chars[group >> 18 & 63];
    next[1] = chars[group >> 12 & 63];
    next[2] = chars[group >> 6 & 63];
    next[3] = chars[group & 63];
  }
  return next;
}

}  // namespace

size_t base64_encoded_length(size_t size) {
  // Rounds up to whole groups: 1 or 3 bytes give 4 characters, 4 bytes give 8.
  return (size + 2) / 3 * 4;
}

Base64Encoder::Base64Encoder(Base64Alphabet alphabet, char* out)
    : symbols_(symbols(alphabet)), start_(out), next_(out) {}

void Base64Encoder::add(const uint8_t* bytes, size_t size) {
  // Complete a group left open by the previous piece first.
  while (pending_size_ > 0 && pending_size_ < 3 && size > 0) {
    pending_[pending_size_++] = *bytes++;
    --size;
  }
  if (pending_size_ == 3) {
    next_ = encode_groups(symbols_, pending_, 1, next_);
    pending_size_ = 0;
  }
  const size_t whole = size / 3;
  next_ = encode_groups(symbols_, bytes, whole, next_);
  // At most two bytes remain here; they wait for the next add or for finish.
  for (size_t i = whole * 3; i < size; ++i) pending_[pending_size_++] = bytes[i];
}

size_t Base64Encoder::finish() {
  if (pending_size_ > 0) {
    // One leftover byte gives two symbols and "==", two give three symbols and "="; e.g. "M"
    // becomes "TQ==".
    uint32_t group = uint32_t{pending_[0]} << 16;
    if (pending_size_ == 2) group |= uint32_t{pending_[1]} << 8;
    next_[0] = symbols_[group >> 18 & 63];
    next_[1] = symbols_[group >> 12 & 63];
    next_[2] = pending_size_ == 2 ? symbols_[group >> 6 & 63] : '=';
    next_[3] = '=';
    next_ += 4;
    pending_size_ = 0;
  }
  return static_cast<size_t>(next_ - start_);
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
  // Written through a pointer into a string sized once: tokens of checkpoint
  // files run to hundreds of megabytes.
  std::string out(base64_encoded_length(bytes.size()), '\0');
  Base64Encoder encoder(alphabet, out.data());
  encoder.add(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  encoder.finish();
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  // text.size() / 4 * 3 is the most padded text can decode to; the string is shrunk to the real
  // count afterwards.
  std::string out(text.size() / 4 * 3, '\0');
  const auto size = base64_decode_into(text, alphabet, reinterpret_cast<uint8_t*>(out.data()));
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

std::optional<size_t> base64_decode_into(std::string_view text, Base64Alphabet alphabet,
                                         uint8_t* out) {
  static const std::array<int8_t, 256> standard = reverse_table(Base64Alphabet::Standard);
  static const std::array<int8_t, 256> url_safe = reverse_table(Base64Alphabet::UrlSafe);
  const auto& table = alphabet == Base64Alphabet::Standard ? standard : url_safe;

  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // The padding count comes from the last two characters only. An "=" anywhere else makes a lookup
  // below fail.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  uint8_t* next = out;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  // Every group but the last has no padding: four table lookups, one check.
  const size_t body = text.empty() ? 0 : text.size() - 4;
  for (size_t i = 0; i < body; i += 4, next += 3) {
    const int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    // Any -1 makes the OR negative, so one test covers all four lookups.
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t group = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                           static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
    next[0] = static_cast<uint8_t>(group >> 16);
    next[1] = static_cast<uint8_t>(group >> 8);
    next[2] = static_cast<uint8_t>(group);
  }
  if (!text.empty()) {
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      int value = table[in[body + j]];  // '=' and foreign symbols are -1
      if (value < 0) {
        // "=" is accepted only in the last `padding` positions. For "T=Q=", padding is 1, so the
        // "=" at position 1 is refused.
        if (in[body + j] != '=' || j < 4 - padding) return std::nullopt;
        value = 0;
      }
      group = group << 6 | static_cast<uint32_t>(value);
    }
    // Each padding symbol drops one byte: "TQ==" yields the single byte 0x4d.
    for (size_t k = 0; k < 3 - padding; ++k) *next++ = static_cast<uint8_t>(group >> (16 - 8 * k));
  }
  return static_cast<size_t>(next - out);
}

size_t base64_relaxed_capacity(size_t text_size) {
  // Rounds up to a whole group because relaxed text may lack padding. Six symbols give (6 + 3) / 4
  // * 3 = 6 bytes of room.
  return (text_size + 3) / 4 * 3;
}

std::optional<size_t> base64_decode_relaxed_into(std::string_view text, Base64Alphabet alphabet,
                                                 uint8_t* out) {
  // Canonical text, by far the common case, takes the fast strict path.
  if (auto strict = base64_decode_into(text, alphabet, out)) return strict;

  static const std::array<int8_t, 256> standard = reverse_table(Base64Alphabet::Standard);
  static const std::array<int8_t, 256> url_safe = reverse_table(Base64Alphabet::UrlSafe);
  const auto& table = alphabet == Base64Alphabet::Standard ? standard : url_safe;
  auto is_space = [](uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };

  uint8_t* next = out;
  uint32_t group = 0;
  size_t symbols = 0, padding = 0;
  for (const char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    if (is_space(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = table[c];
    // Once any "=" has been seen, only white space and further "=" may follow.
    if (value < 0 || padding > 0) return std::nullopt;  // foreign symbol, data after padding
    group = group << 6 | static_cast<uint32_t>(value);
    // Every fourth symbol completes 24 bits and flushes three bytes.
    if (++symbols % 4 == 0) {
      next[0] = static_cast<uint8_t>(group >> 16);
      next[1] = static_cast<uint8_t>(group >> 8);
      next[2] = static_cast<uint8_t>(group);
      next += 3;
      group = 0;
    }
  }
  const size_t open = symbols % 4;
  // One symbol cannot make a byte; padding only completes an open group.
  if (open == 1 || padding > (open == 0 ? 0 : 4 - open)) return std::nullopt;
  // Two open symbols hold 12 bits, whose top 8 form one byte (shift 4). Three hold 18 bits, giving
  // two bytes by shifts 10 and 2.
  if (open >= 2) *next++ = static_cast<uint8_t>(group >> (open == 2 ? 4 : 10));
  if (open == 3) *next++ = static_cast<uint8_t>(group >> 2);
  return static_cast<size_t>(next - out);
}

std::optional<std::string> base64_decode_relaxed(std::string_view text, Base64Alphabet alphabet) {
  std::string out(base64_relaxed_capacity(text.size()), '\0');
  const auto size =
      base64_decode_relaxed_into(text, alphabet, reinterpret_cast<uint8_t*>(out.data()));
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

}  // namespace orvane::core
