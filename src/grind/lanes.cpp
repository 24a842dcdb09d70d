/*
 * Turns an environment setting into a lane count, with one lane as the fallback.
 */
#include "grind/lanes.hpp"

#include "base/environment.hpp"
#include "base/text.hpp"

namespace velpow::grind {

std::size_t lanes_from_setting(std::optional<std::string_view> value) {
  if (!value || !text::is_valid_utf8(*value)) return 1;
  const std::optional<std::uint64_t> count = text::parse_unsigned(*value);
  // An empty `count` compares unequal to 2, so unparsable text needs no check.
  return count == 2u ? 2 : 1;
}

std::size_t requested_lanes() {
  return lanes_from_setting(environment_value("VESKA_LANES"));
}

}  // namespace velpow::grind
