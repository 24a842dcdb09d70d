// Float text (parse_float) and the throttle operand (parse_throttle).
// Properties:
// - parse_float accepts exactly what an independent recogniser of the float
//   grammar accepts, and its value is the correctly rounded one (strtod of
//   the accepted text), infinities and zeros on overflow and underflow;
// - parse_throttle trims and then reads the same way, and its message shows
//   the untrimmed operand as a string literal.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "cli/operands.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  const auto value = velpow::text::parse_float(text);
  FUZZ_CHECK(value.has_value() == fuzz::float_text(text));
  if (value) FUZZ_CHECK(fuzz::same_double(*value, fuzz::float_value(text)));

  const auto throttle = velpow::cli::parse_throttle(text);
  const std::string_view trimmed = fuzz::trim(text);
  if (fuzz::float_text(trimmed)) {
    FUZZ_CHECK(throttle && fuzz::same_double(*throttle, fuzz::float_value(trimmed)));
  } else {
    FUZZ_CHECK(!throttle);
    constexpr std::string_view prefix = "invalid throttle: ";
    FUZZ_CHECK(throttle.error().starts_with(prefix));
    FUZZ_CHECK(fuzz::is_string_literal_of(std::string_view(throttle.error()).substr(prefix.size()), text));
  }
  return 0;
}
