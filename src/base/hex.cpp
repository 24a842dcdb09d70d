/*
 * Converts between bytes and hex text, high digit first; decoding returns either the whole byte
 * string or an error text, never a partial result.
 */
#include "base/hex.hpp"

#include "base/messages.hpp"
#include "base/text.hpp"

namespace velpow {
namespace {

// Yields 0 to 15, or -1 for a byte that is no hex digit.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // An even length keeps trimmed[i + 1] in range in the loop below; empty text passes and decodes
  // to no bytes.
  if (trimmed.size() % 2 != 0) {
    return std::unexpected(msg::format<msg::odd_hex_length>(trimmed.size()));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(trimmed.size() / 2);
  for (std::size_t i = 0; i < trimmed.size(); i += 2) {
    const auto hi_char = static_cast<unsigned char>(trimmed[i]);
    const auto lo_char = static_cast<unsigned char>(trimmed[i + 1]);
    const int hi = hex_value(hi_char);
    if (hi < 0) return std::unexpected(msg::format<msg::invalid_hex_char>(text::quote_char(hi_char)));
    const int lo = hex_value(lo_char);
    if (lo < 0) return std::unexpected(msg::format<msg::invalid_hex_char>(text::quote_char(lo_char)));
    // Both halves are 0 to 15 here, so the value fits a byte: "a7" gives 10 * 16 + 7 = 167.
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

}  // namespace velpow
