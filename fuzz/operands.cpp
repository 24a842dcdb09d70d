// Unsigned decimal text (parse_unsigned), the nonce bounds (parse_bound) and
// the continuous word (parse_continuous). Properties:
// - parse_unsigned accepts exactly the grammar with a value not above the
//   limit, judged by comparing digit strings (no arithmetic that could
//   overflow), and its value prints as the significant digits;
// - parse_bound trims, reports text outside the grammar or above 2^64 - 1 as
//   "invalid {name}: " with the trimmed text as a string literal, a value
//   above 2^32 as "{name}={value} exceeds 2^32", and yields the rest;
// - parse_continuous is true exactly for a trimmed "1" or an ASCII-caseless
//   "true".
//
// Input: byte 0 chooses the limit for parse_unsigned (bit 7 set: the next
// eight bytes are the limit, little-endian; otherwise an entry of a table of
// edge limits) and the bound name (bit 6); the rest is the text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "cli/operands.hpp"
#include "support.hpp"

namespace {

constexpr std::array<std::uint64_t, 12> limits = {
    UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - 6, 0, 1, 9, 10, 255, 65535, 4294967295u, 4294967296u, 99999,
};

void check_unsigned(std::string_view text, std::uint64_t max) {
  const auto value = velpow::text::parse_unsigned(text, max);
  const auto digits = fuzz::unsigned_digits(text);
  FUZZ_CHECK(value.has_value() == (digits && fuzz::digits_at_most(*digits, max)));
  if (value) FUZZ_CHECK(*value <= max && fuzz::same_digits(*digits, *value));
}

void check_bound(std::string_view text, std::string_view name) {
  const auto bound = velpow::cli::parse_bound(text, name);
  const std::string_view trimmed = fuzz::trim(text);
  const auto digits = fuzz::unsigned_digits(trimmed);
  if (!digits || !fuzz::digits_at_most(*digits, UINT64_MAX)) {
    FUZZ_CHECK(!bound);
    const std::string prefix = "invalid " + std::string(name) + ": ";
    FUZZ_CHECK(bound.error().starts_with(prefix));
    FUZZ_CHECK(fuzz::is_string_literal_of(std::string_view(bound.error()).substr(prefix.size()), trimmed));
    return;
  }
  if (!fuzz::digits_at_most(*digits, velpow::cli::bound_limit)) {
    FUZZ_CHECK(!bound);
    const std::string_view sig = fuzz::significant(*digits);
    FUZZ_CHECK(bound.error() == std::string(name) + "=" + std::string(sig) + " exceeds 2^32");
    return;
  }
  FUZZ_CHECK(bound && *bound <= velpow::cli::bound_limit && fuzz::same_digits(*digits, *bound));
}

void check_continuous(std::string_view text) {
  const std::string_view trimmed = fuzz::trim(text);
  FUZZ_CHECK(velpow::cli::parse_continuous(text) == (trimmed == "1" || fuzz::equals_folded(trimmed, "true")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  std::string_view text = fuzz::as_text(data + 1, size - 1);
  std::uint64_t max = limits[selector % limits.size()];
  if ((selector & 0x80) != 0 && text.size() >= 8) {
    max = 0;
    for (std::size_t i = 0; i < 8; ++i) max |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
    text.remove_prefix(8);
  }
  check_unsigned(text, max);
  check_bound(text, (selector & 0x40) != 0 ? "end" : "start");
  check_continuous(text);
  return 0;
}
