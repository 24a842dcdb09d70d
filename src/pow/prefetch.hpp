#pragma once
// The cache hint a one-lane walk gives for each accumulator's next table
// word. The enumerators' values are the VESKA_PREFETCH numbers.

#include <array>
#include <cstdint>
#include <optional>

namespace velpow::pow {

enum class Prefetch : std::uint8_t { none = 0, t0 = 1, t1 = 2, nta = 3 };

inline constexpr std::array<Prefetch, 4> prefetch_modes = {Prefetch::none, Prefetch::t0, Prefetch::t1,
                                                           Prefetch::nta};
inline constexpr Prefetch default_prefetch = Prefetch::t0;

// The mode of a VESKA_PREFETCH number, nullopt for a number that names none.
constexpr std::optional<Prefetch> prefetch_from_number(std::uint64_t number) {
  if (number >= prefetch_modes.size()) return std::nullopt;
  return prefetch_modes[number];
}

constexpr unsigned prefetch_number(Prefetch prefetch) { return static_cast<unsigned>(prefetch); }

}  // namespace velpow::pow
