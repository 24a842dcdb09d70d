#include "cli/operands.hpp"

#include "base/text.hpp"

namespace velpow::cli {

std::expected<std::uint64_t, std::string> parse_bound(std::string_view text, std::string_view name) {
  const std::string_view trimmed = text::trim(text);
  const auto value = text::parse_unsigned(trimmed);
  if (!value) {
    return std::unexpected("invalid " + std::string(name) + ": " + text::quote_string(trimmed));
  }
  if (*value > bound_limit) {
    return std::unexpected(std::string(name) + "=" + std::to_string(*value) + " exceeds 2^32");
  }
  return *value;
}

std::expected<double, std::string> parse_throttle(std::string_view text) {
  const auto value = text::parse_float(text::trim(text));
  if (!value) return std::unexpected("invalid throttle: " + text::quote_string(text));
  return *value;
}

bool parse_continuous(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed == "1") return true;
  if (trimmed.size() != 4) return false;
  constexpr std::string_view word = "true";
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = trimmed[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace velpow::cli
