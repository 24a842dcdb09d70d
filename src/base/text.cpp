#include "base/text.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace velpow::text {
namespace {

constexpr char32_t replacement_char = 0xFFFD;

struct Decoded {
  char32_t code_point;
  std::size_t length;  // 0 when the bytes at the position are not valid UTF-8
};

// Decodes one code point at the start of `bytes`.
Decoded decode_one(std::string_view bytes) {
  if (bytes.empty()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (bytes.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, length};
}

// Decodes the code point that ends exactly at the end of `bytes`.
Decoded decode_last(std::string_view bytes) {
  for (std::size_t length = 1; length <= 4 && length <= bytes.size(); ++length) {
    const auto lead = static_cast<unsigned char>(bytes[bytes.size() - length]);
    if ((lead & 0xC0) == 0x80) continue;  // continuation byte: look further back
    const Decoded d = decode_one(bytes.substr(bytes.size() - length));
    return d.length == length ? d : Decoded{0, 0};
  }
  return {0, 0};
}

// Characters shown as \u{...} in quoted forms: controls, format characters and
// every space other than U+0020.
bool is_non_printing(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c != 0x20 && is_white_space(c)) return true;
  switch (c) {
    case 0x00AD: case 0x061C: case 0x180E: case 0xFEFF:
      return true;
    default:
      break;
  }
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0xE0000 && c <= 0xE007F);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case 0: out += "\\0"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (is_non_printing(c)) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (char32_t v = c; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), digits[v & 0xF]);
    out += "\\u{" + hex + "}";
    return;
  }
  append_utf8(out, c);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Digits, an optional point and more digits (at least one digit in all), then
// an optional exponent with at least one digit.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Decoded d = decode_one(bytes);
    if (d.length == 0) return false;
    bytes.remove_prefix(d.length);
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
  for (Decoded d = decode_one(text); d.length != 0 && is_white_space(d.code_point);
       d = decode_one(text)) {
    text.remove_prefix(d.length);
  }
  for (Decoded d = decode_last(text); d.length != 0 && is_white_space(d.code_point);
       d = decode_last(text)) {
    text.remove_suffix(d.length);
  }
  return text;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_ignoring_ascii_case(body, "nan")) {
    return negative ? -std::nan("") : std::nan("");
  }
  if (!is_decimal_number(body)) return std::nullopt;
  // The grammar is checked above, so strtod sees only a plain decimal number.
  // It rounds to nearest and saturates to an infinity or zero on overflow and
  // underflow, which is the wanted reading; the ERANGE it sets then is not an
  // error here. The process never changes its locale, so "." is the point.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

std::string quote_string(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    if (d.length == 0) {
      append_escaped(out, replacement_char, '"');
      text.remove_prefix(1);
    } else {
      append_escaped(out, d.code_point, '"');
      text.remove_prefix(d.length);
    }
  }
  out += '"';
  return out;
}

std::string quote_char(unsigned char byte) {
  std::string out = "'";
  append_escaped(out, byte, '\'');
  out += '\'';
  return out;
}

}  // namespace velpow::text
