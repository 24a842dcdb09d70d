#pragma once
// Text rules shared by every input the program reads: operands, environment
// values and control lines. All functions are pure and never allocate unless
// they return a string.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velpow::text {

// ASCII letters folded to lower case; every other byte as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` equals `lower` (lower case) when ASCII letters are compared without
// regard to case.
constexpr bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space characters from both ends only. An invalid UTF-8
// sequence at an end stops the trimming there.
std::string_view trim(std::string_view text);

// Unsigned decimal text: an optional single "+", then one or more ASCII
// digits, nothing else; leading zeros allowed; the value must fit in `max`.
// No trimming: callers trim where their input calls for it.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

// Float text: an optional sign, then a decimal number with optional exponent
// ("1", "1.", ".5", "1e-3") or one of "inf", "infinity", "nan" in any case.
// The value is the nearest double (ties to even); too large a magnitude gives
// an infinity and too small a zero, neither being a failure. No trimming.
std::optional<double> parse_float(std::string_view text);

// `text` in double quotes with \" \\ \t \r \n \0 escaped and other non-printing
// characters as \u{hex}; invalid UTF-8 bytes show as U+FFFD.
std::string quote_string(std::string_view text);

// The character whose code point is `byte` (so 0xC3 is 'Ã'), in single quotes,
// escaped as quote_string does except that ' is escaped and " is not.
std::string quote_char(unsigned char byte);

}  // namespace velpow::text
