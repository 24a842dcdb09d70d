#pragma once
// How many nonces the grind hashes per step from the fork height on: one
// through the one-lane kernel, or two through the two-lane batch. A tuning
// setting only: it never changes a digest, and a value it cannot use gives one
// lane without a word.

#include <cstddef>
#include <optional>
#include <string_view>

namespace velpow::grind {

// The lane count for a value of VESKA_LANES, `std::nullopt` when the variable
// is not set: 1 or 2 when the value is valid UTF-8 and unsigned decimal text
// (an optional "+", digits, leading zeros allowed, no trimming, fitting 64
// bits) naming 1 or 2; 1 for everything else.
std::size_t lanes_from_setting(std::optional<std::string_view> value);

// Reads VESKA_LANES afresh on each call and applies lanes_from_setting. The
// driver calls it once per search, so the count holds for the whole search.
// Never prints.
std::size_t requested_lanes();

}  // namespace velpow::grind
