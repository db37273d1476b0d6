/*
 * Renders named benchmark values as a JSON-like block wrapped in "<ModelBenchmarks: {" and "}>".
 * benchmark_text walks the fields in order, writing each name through json_string and each value
 * through member_value. member_value dispatches on the variant: null, booleans and integer digits
 * are written bare and text is escaped. A double becomes a quoted string holding its two-decimal
 * figure plus the unit that unit_suffix picks from the field name.
 */
#include "core/common/data_classes/benchmark_text.hpp"

#include <cmath>
#include <cstdio>

namespace orvane::core {

const char* unit_suffix(const std::string& field_name) {
  // Only the exact name gets " fps". Any name containing "memory", such as "peak_memory", gets "
  // mb", and all others fall back to " ms".
  if (field_name == "throughput") return " fps";
  if (field_name.find("memory") != std::string::npos) return " mb";
  return " ms";
}

std::string format_two_decimals(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The first call only measures, e.g. 4 for 3.14159 ("3.14"). The second call passes size + 1
  // because snprintf counts the terminating NUL, which lands in the string's own terminator slot.
  const int length = std::snprintf(nullptr, 0, "%.2f", value);
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, "%.2f", value);
  return text;
}

namespace {

// `unit` is one UTF-16 code unit; the buffer holds any 32-bit value, so the
// compiler can see the text always fits.
void append_unicode_escape(std::string& out, char32_t unit) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(unit));
  out += buffer;
}

}  // namespace

std::string json_string(const std::u32string& text) {
  std::string out = "\"";
  for (char32_t c : text) {
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      default:
        if (c >= 0x20 && c <= 0x7e) {
          out += static_cast<char>(c);
        } else if (c > 0xffff) {
          // Beyond U+FFFF the code point becomes a UTF-16 surrogate pair. For U+1F600, v is
          // 0xF600, the high unit is 0xd83d and the low unit is 0xde00.
          const char32_t v = c - 0x10000;
          append_unicode_escape(out, 0xd800 + (v >> 10));
          append_unicode_escape(out, 0xdc00 + (v & 0x3ff));
        } else {
          append_unicode_escape(out, c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

std::string member_value(const std::string& name, const JsonValue& value) {
  struct Writer {
    const std::string& name;
    std::string operator()(JsonNull) const { return "null"; }
    std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    std::string operator()(const JsonInteger& integer) const { return integer.digits; }
    std::string operator()(double number) const {
      std::string text = format_two_decimals(number) + unit_suffix(name);
      return json_string(std::u32string(text.begin(), text.end()));
    }
    std::string operator()(const std::u32string& text) const { return json_string(text); }
  };
  return std::visit(Writer{name}, value);
}

}  // namespace

std::string benchmark_text(const std::vector<JsonMember>& fields) {
  std::string out = "<ModelBenchmarks: {";
  // An empty list gives "<ModelBenchmarks: {}>" on one line.
  if (fields.empty()) return out + "}>";
  out += '\n';
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    out += "    ";
    out += json_string(std::u32string(name.begin(), name.end()));
    out += ": ";
    out += member_value(name, value);
    if (i + 1 < fields.size()) out += ',';
    out += '\n';
  }
  return out + "}>";
}

}  // namespace orvane::core
