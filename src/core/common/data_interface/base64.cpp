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
  for (int value = 0; value < 64; ++value) table[static_cast<uint8_t>(chars[value])] = value;
  return table;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
  const char* chars = symbols(alphabet);
  // Written through a pointer into a string sized once: tokens of checkpoint
  // files run to hundreds of megabytes.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* next = out.data();
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    next[0] = chars[group >> 18 & 63];
    next[1] = chars[group >> 12 & 63];
    next[2] = chars[group >> 6 & 63];
    next[3] = chars[group & 63];
    next += 4;
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = uint32_t{in[i]} << 16;
    if (rest == 2) group |= uint32_t{in[i + 1]} << 8;
    next[0] = chars[group >> 18 & 63];
    next[1] = chars[group >> 12 & 63];
    next[2] = rest == 2 ? chars[group >> 6 & 63] : '=';
    next[3] = '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  static const std::array<int8_t, 256> standard = reverse_table(Base64Alphabet::Standard);
  static const std::array<int8_t, 256> url_safe = reverse_table(Base64Alphabet::UrlSafe);
  const auto& table = alphabet == Base64Alphabet::Standard ? standard : url_safe;

  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  std::string out(text.size() / 4 * 3 - padding, '\0');
  char* next = out.data();
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      int value = table[in[i + j]];  // '=' and foreign symbols are -1
      if (value < 0) {
        if (in[i + j] != '=' || !last || j < 4 - padding) return std::nullopt;
        value = 0;
      }
      group = group << 6 | static_cast<uint32_t>(value);
    }
    const size_t produced = last ? 3 - padding : 3;
    for (size_t k = 0; k < produced; ++k) *next++ = static_cast<char>(group >> (16 - 8 * k) & 0xFF);
  }
  return out;
}

}  // namespace orvane::core
