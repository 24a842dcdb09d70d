#pragma once
// The advisor's parts over libvelpow and at its front: the variants as the
// library runs them, the report, the --seconds option and the progress on a
// terminal. The lanes benchmark measures with the same parts.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tune/advisor.hpp"

namespace velpow::tune {

// Contexts made with `flags`, hashing a batch of their lane count per call as
// a library user does; named by their kernel when `name` is empty.
std::expected<Variant, std::string> context_variant(std::string name, Settings settings, std::uint32_t flags);

struct Library {
  std::vector<Variant> variants;  // the default first
  unsigned default_lanes = 0;     // lanes of a context made with flags 0
};
// Each one-lane kernel once, under the first settings that select it (BMI2
// where the library uses it here), and the batch of every width.
std::expected<Library, std::string> library_variants();

// For standard error: each variant left out and why, what was measured, the
// table, how each setting was decided and the settings; the library's flags
// where the pass was given its width. `workers` threads hashed at once.
std::string report(std::span<const Variant> variants, const Pass& pass, std::size_t workers);

inline constexpr std::uint64_t max_seconds = 3600;
// A value of --seconds: plain decimal digits (no sign, space or fraction)
// from 1 to max_seconds.
std::expected<std::uint64_t, std::string> parse_seconds(std::string_view value);

// Shows how far the measuring has come on standard error when that is a
// terminal, and clears it at the end; nothing otherwise.
Progress terminal_progress();

}  // namespace velpow::tune
