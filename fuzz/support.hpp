#pragma once
// What the fuzz targets judge the product against. Everything here is written
// afresh from the text rules, in a different shape from the product's code
// (byte-range tables instead of decode-then-check, explicit character lists,
// an unquoter instead of a quoter), so a shared mistake is unlikely. Nothing
// here calls into the product.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// A broken property stops the run: libFuzzer keeps the input as a crash, and
// the replay test fails.
#define FUZZ_CHECK(condition)                                                                       \
  do {                                                                                              \
    if (!(condition)) ::fuzz::check_failed(#condition, __FILE__, __LINE__);                         \
  } while (false)

namespace fuzz {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// ---- UTF-8 ---------------------------------------------------------------

// The length of the well-formed sequence at the start of `s`, 0 if there is
// none, following the table of well-formed byte sequences: each lead byte
// range fixes the allowed range of the second byte.
inline std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(s[i])); };
  const unsigned b0 = at(0);
  if (b0 <= 0x7F) return 1;
  struct Row {
    unsigned lead_lo, lead_hi, length, second_lo, second_hi;
  };
  static constexpr Row rows[] = {
      {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
      {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
      {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
  };
  for (const Row& row : rows) {
    if (b0 < row.lead_lo || b0 > row.lead_hi) continue;
    if (s.size() < row.length) return 0;
    if (at(1) < row.second_lo || at(1) > row.second_hi) return 0;
    for (std::size_t i = 2; i < row.length; ++i) {
      if (at(i) < 0x80 || at(i) > 0xBF) return 0;
    }
    return row.length;
  }
  return 0;
}

// The code point of a well-formed sequence of `length` bytes.
inline char32_t utf8_code_point(std::string_view s, std::size_t length) {
  const auto at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (length) {
    case 1: return at(0);
    case 2: return ((at(0) - 0xC0) << 6) + (at(1) - 0x80);
    case 3: return ((at(0) - 0xE0) << 12) + ((at(1) - 0x80) << 6) + (at(2) - 0x80);
    default: return ((at(0) - 0xF0) << 18) + ((at(1) - 0x80) << 12) + ((at(2) - 0x80) << 6) + (at(3) - 0x80);
  }
}

inline bool utf8_valid(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = utf8_sequence_length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

inline void utf8_append(std::string& out, char32_t c) {
  if (c <= 0x7F) {
    out += static_cast<char>(c);
  } else if (c <= 0x7FF) {
    out += static_cast<char>(0xC0 + (c >> 6));
    out += static_cast<char>(0x80 + (c & 0x3F));
  } else if (c <= 0xFFFF) {
    out += static_cast<char>(0xE0 + (c >> 12));
    out += static_cast<char>(0x80 + ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 + (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 + (c >> 18));
    out += static_cast<char>(0x80 + ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 + ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 + (c & 0x3F));
  }
}

// ---- White_Space and trimming ---------------------------------------------

inline bool white_space(char32_t c) {
  static constexpr char32_t list[] = {
      0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001,
      0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
      0x202F, 0x205F, 0x3000,
  };
  for (const char32_t w : list) {
    if (w == c) return true;
  }
  return false;
}

// Whether `s` begins with a well-formed White_Space character; its length.
inline std::size_t leading_space(std::string_view s) {
  const std::size_t n = utf8_sequence_length(s);
  return n != 0 && white_space(utf8_code_point(s, n)) ? n : 0;
}

// Whether `s` ends with a well-formed White_Space character; its length. At
// most one suffix length can be a whole well-formed sequence.
inline std::size_t trailing_space(std::string_view s) {
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    if (utf8_sequence_length(tail) == n) return white_space(utf8_code_point(tail, n)) ? n : 0;
  }
  return 0;
}

inline std::string_view trim(std::string_view s) {
  while (const std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (const std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// ---- Number grammars -------------------------------------------------------

inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Unsigned decimal text: the digits after the optional "+", or nullopt when
// the grammar is not met. The value is not computed.
inline std::optional<std::string_view> unsigned_digits(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (!ascii_digit(c)) return std::nullopt;
  }
  return s;
}

// The digits without leading zeros ("" for zero).
inline std::string_view significant(std::string_view digits) {
  while (digits.starts_with('0')) digits.remove_prefix(1);
  return digits;
}

// Whether a digit string is at most `max`, compared as text: fewer
// significant digits, or as many and not greater character by character.
inline bool digits_at_most(std::string_view digits, std::uint64_t max) {
  const std::string_view sig = significant(digits);
  const std::string limit = std::to_string(max);
  if (sig.size() != limit.size()) return sig.size() < limit.size();
  return sig <= std::string_view(limit);
}

inline bool same_digits(std::string_view digits, std::uint64_t value) {
  const std::string_view sig = significant(digits);
  return value == 0 ? sig.empty() : sig == std::to_string(value);
}

inline bool equals_folded(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    if (folded != lower[i]) return false;
  }
  return true;
}

// Float text, as a small state machine over the characters.
inline bool float_text(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (equals_folded(s, "inf") || equals_folded(s, "infinity") || equals_folded(s, "nan")) return true;
  enum State { start, int_digits, point_no_digits, frac_digits, exp_mark, exp_sign, exp_digits };
  State state = start;
  for (const char c : s) {
    const bool digit = ascii_digit(c);
    switch (state) {
      case start:
        if (digit) state = int_digits;
        else if (c == '.') state = point_no_digits;
        else return false;
        break;
      case int_digits:
        if (digit) break;
        if (c == '.') state = frac_digits;
        else if (c == 'e' || c == 'E') state = exp_mark;
        else return false;
        break;
      case point_no_digits:
        if (digit) state = frac_digits;
        else return false;
        break;
      case frac_digits:
        if (digit) break;
        if (c == 'e' || c == 'E') state = exp_mark;
        else return false;
        break;
      case exp_mark:
        if (digit) state = exp_digits;
        else if (c == '+' || c == '-') state = exp_sign;
        else return false;
        break;
      case exp_sign:
        if (digit) state = exp_digits;
        else return false;
        break;
      case exp_digits:
        if (!digit) return false;
        break;
    }
  }
  return state == int_digits || state == frac_digits || state == exp_digits;
}

// The correctly rounded value of text that float_text accepts (glibc's strtod
// rounds correctly and reads the words in any case).
inline double float_value(std::string_view s) {
  const std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

inline bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// ---- Quoted forms ----------------------------------------------------------

// Reads back a quoted form's inside (between the quotes `quote`): each escape
// must be one of the allowed ones, no raw character may be one that has to be
// escaped (the quote itself, backslash, a control character, a White_Space
// character other than U+0020), and \u{...} must be lowercase hex without
// leading zeros. nullopt when any of that fails.
inline std::optional<std::u32string> unquote(std::string_view inside, char quote) {
  std::u32string out;
  while (!inside.empty()) {
    const std::size_t n = utf8_sequence_length(inside);
    if (n == 0) return std::nullopt;
    const char32_t c = utf8_code_point(inside, n);
    inside.remove_prefix(n);
    if (c != U'\\') {
      const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
      if (c == static_cast<char32_t>(quote) || control || (c != U' ' && white_space(c))) return std::nullopt;
      out += c;
      continue;
    }
    if (inside.empty()) return std::nullopt;
    const char e = inside[0];
    inside.remove_prefix(1);
    switch (e) {
      case '\\': out += U'\\'; continue;
      case 't': out += U'\t'; continue;
      case 'r': out += U'\r'; continue;
      case 'n': out += U'\n'; continue;
      case '0': out += U'\0'; continue;
      case 'u': break;
      default:
        if (e == quote) {
          out += static_cast<char32_t>(quote);
          continue;
        }
        return std::nullopt;
    }
    if (!inside.starts_with('{')) return std::nullopt;
    const std::size_t close = inside.find('}');
    if (close == std::string_view::npos || close < 2 || close > 7) return std::nullopt;
    const std::string_view hex = inside.substr(1, close - 1);
    if (hex.size() > 1 && hex[0] == '0') return std::nullopt;
    char32_t value = 0;
    for (const char h : hex) {
      int digit = -1;
      if (h >= '0' && h <= '9') digit = h - '0';
      if (h >= 'a' && h <= 'f') digit = h - 'a' + 10;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<char32_t>(digit);
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    // The short escapes must be used where they exist.
    if (value == 0 || value == U'\t' || value == U'\r' || value == U'\n' || value == U'\\') return std::nullopt;
    if (value == static_cast<char32_t>(quote)) return std::nullopt;
    out += value;
    inside.remove_prefix(close + 1);
  }
  return out;
}

// The code points a string literal is meant to show: each well-formed
// character as itself, each byte that starts no well-formed sequence as
// U+FFFD.
inline std::u32string shown_code_points(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    const std::size_t n = utf8_sequence_length(s);
    if (n == 0) {
      out += char32_t{0xFFFD};
      s.remove_prefix(1);
    } else {
      out += utf8_code_point(s, n);
      s.remove_prefix(n);
    }
  }
  return out;
}

// Whether `quoted` is a string literal showing `text`.
inline bool is_string_literal_of(std::string_view quoted, std::string_view text) {
  if (quoted.size() < 2 || !quoted.starts_with('"') || !quoted.ends_with('"')) return false;
  const auto inside = unquote(quoted.substr(1, quoted.size() - 2), '"');
  return inside && *inside == shown_code_points(text);
}

// Whether `quoted` is a character literal showing the code point `c`.
inline bool is_char_literal_of(std::string_view quoted, char32_t c) {
  if (quoted.size() < 3 || !quoted.starts_with('\'') || !quoted.ends_with('\'')) return false;
  const auto inside = unquote(quoted.substr(1, quoted.size() - 2), '\'');
  return inside && *inside == std::u32string(1, c);
}

}  // namespace fuzz
