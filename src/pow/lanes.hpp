#pragma once
// Sandglass hashes evaluated side by side for a caller that verifies many
// headers (the library's batch). Two lanes are the grind's batch (tuning);
// here is the third: three lanes, each on its own word table, the seeds
// taken one after another, the three fills stepped side by side, the three
// walks interleaved step by step and the finishes one after another. Each
// lane's digest is, bit for bit, the one-lane sandglass digest of its
// message; only the order of independent work differs.
//
// A third lane pays only where the core's second-level cache holds three
// tables: with less, the walks' reads spill to the next cache level and three
// lanes run no faster than two. The caller decides once, from the cache size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/hex.hpp"
#include "pow/sandglass.hpp"

namespace velpow::pow::lanes {

inline constexpr std::size_t table_bytes = table_words * sizeof(std::uint32_t);
inline constexpr std::size_t max_lanes = 3;

// How many lanes a batch runs side by side on a core whose second-level cache
// holds `l2_bytes` (0 when unknown): three where the cache holds three
// tables, else two.
constexpr std::size_t lanes_for_l2(std::size_t l2_bytes) {
  return l2_bytes >= max_lanes * table_bytes ? max_lanes : 2;
}

// Lane k's word table is words [k * table_words, (k + 1) * table_words).
template <std::size_t N>
using LanesScratch = std::span<std::uint32_t, N * table_words>;

template <std::size_t N>
using LaneMessages = std::array<std::span<const std::uint8_t>, N>;

// The sandglass digests of `messages`, in lane order. The scratch's contents
// on entry do not matter and it is left walked. Allocates nothing beyond what
// SHA-256 needs. Built for three lanes.
template <std::size_t N>
std::array<Digest, N> sandglass_hash_lanes(const LaneMessages<N>& messages, LanesScratch<N> scratch);

extern template std::array<Digest, 3> sandglass_hash_lanes<3>(const LaneMessages<3>&, LanesScratch<3>);

}  // namespace velpow::pow::lanes
