#pragma once
// The tuning settings of the program, decided here at the edge from the
// VESKA_ variables and handed to the search and the hash as plain values: the
// lane count of a search and the one-lane kernel. Tuning settings only: they
// never change a digest, and a value that cannot be used gives the default
// without a word.

#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>

#include "pow/kernels.hpp"
#include "pow/prefetch.hpp"

namespace velpow::cli {

// The lane count for a value of VESKA_LANES, `std::nullopt` when the variable
// is not set: 1 or 2 when the value is valid UTF-8 and unsigned decimal text
// (an optional "+", digits, leading zeros allowed, no trimming, fitting 64
// bits) naming 1 or 2; 1 for everything else.
std::size_t lanes_from_setting(std::optional<std::string_view> value);

// Reads VESKA_LANES afresh on each call and applies lanes_from_setting.
std::size_t requested_lanes();

// The lane count for a value of VESKA_BATCH_LANES, this program's extension
// for a wider batch: the same text as VESKA_LANES accepts, naming a count from
// 2 to the widest batch built (tuning::max_lanes); nullopt for everything
// else, unset included, and then VESKA_LANES decides.
std::optional<std::size_t> batch_lanes_from_setting(std::optional<std::string_view> value);

// The lane count of a search: VESKA_BATCH_LANES when it names a usable count,
// else requested_lanes(). Reads both afresh on each call; the grind command
// calls it once per search, so the count holds for the whole search.
std::size_t search_lanes();

// The prefetch mode for a VESKA_PREFETCH value (nullopt: not set). 0 to 3 in
// unsigned decimal text is that mode; anything else, invalid UTF-8 and
// surrounding spaces included, is the default, T0. Never trims.
pow::Prefetch prefetch_mode_from(std::optional<std::string_view> value);

// The BMI2 flag for a VESKA_BMI2 value (nullopt: not set): only exactly "1"
// asks the processor, and then its answer is the flag. Every other value is
// false without a query.
template <std::predicate Query>
bool bmi2_mode_from(std::optional<std::string_view> value, Query&& processor_has_bmi2) {
  return value == "1" && processor_has_bmi2();
}

// The one-lane kernel of this process. The first call decides MODE from
// VESKA_PREFETCH and then BMI2_MODE from VESKA_BMI2 (and the processor),
// once, with concurrent first callers waiting for it; every later call is
// two loads and a table lookup, and later changes to the environment go
// unseen.
const pow::KernelVariant& process_kernel();

}  // namespace velpow::cli
