/*
 * Turns operand text into values through the shared parsers, trimming first because those accept
 * no surrounding space.
 */
#include "cli/operands.hpp"

#include "base/messages.hpp"
#include "base/text.hpp"

namespace velpow::cli {

std::expected<std::uint64_t, std::string> parse_bound(std::string_view text, std::string_view name) {
  const std::string_view trimmed = text::trim(text);
  // No maximum is passed, so a number above 2^32 that fits 64 bits, such as 4294967297, still
  // parses and gets the more exact message below; 2^64 fails here as invalid.
  const auto value = text::parse_unsigned(trimmed);
  if (!value) {
    return std::unexpected(msg::format<msg::invalid_bound>(name, text::quote_string(trimmed)));
  }
  if (*value > bound_limit) {
    return std::unexpected(msg::format<msg::bound_too_large>(name, *value));
  }
  return *value;
}

std::expected<double, std::string> parse_throttle(std::string_view text) {
  const auto value = text::parse_float(text::trim(text));
  if (!value) return std::unexpected(msg::format<msg::invalid_throttle>(text::quote_string(text)));
  return *value;
}

bool parse_continuous(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  return trimmed == "1" || text::equals_ignoring_ascii_case(trimmed, "true");
}

}  // namespace velpow::cli
