#pragma once
// The sandglass hashes of several messages evaluated side by side (the
// lanes of a batch), so that one lane's work fills the time the others wait
// on their table reads and on the mixer. Each lane's digest is, bit for bit,
// the one-lane sandglass digest of its message; only the order of
// independent work differs. Two lanes are the grind's batch; the library and
// a wider grind take more.
//
// One body for every lane count N: the seeds one after another, the N fills
// stepped side by side, the N walks interleaved step by step, the finishes
// one after another. It does not go through the one-lane kernel selection:
// it never reads a prefetch mode or a BMI2 flag, and its walk always
// prefetches into every cache level. The batch state lives in local values:
// beyond what SHA-256 needs, nothing is allocated per batch.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "base/hex.hpp"
#include "pow/sandglass.hpp"

namespace velpow::tuning {

// The grind's own batch.
inline constexpr std::size_t batch_lanes = 2;
// The widest batch built: every count from batch_lanes to max_lanes is. From
// three lanes on some accumulators live on the stack (x86-64 has registers
// for about twelve), and past four or five lanes more reads in flight hide no
// more latency: on a processor whose tables miss the second-level cache, five
// lanes ran level with four, six about 5% slower and eight 10 to 25% slower.
// Six is built so that a sweep sees the fall; nothing wider.
inline constexpr std::size_t max_lanes = 6;

constexpr bool is_built_lane_count(std::size_t n) { return n >= batch_lanes && n <= max_lanes; }

inline constexpr std::size_t table_bytes = pow::table_words * sizeof(std::uint32_t);

// The lane count a batch runs by default on a core whose second-level cache
// holds `l2_bytes` (0 when the processor does not say). A walk waits on its
// table reads; lanes hide that wait by keeping more reads in flight, up to
// four, past which more lanes hide no more and their spilled accumulators
// cost. Where the cache holds three tables with room for a fourth to spare,
// three lanes walk within it and a fourth would push every lane's reads out
// to the next level: three. Anywhere else the reads go to the next level
// already, or the cache holds four lanes' tables anyway: four. A processor
// that does not say keeps the grind's two.
constexpr std::size_t lanes_for_l2(std::size_t l2_bytes) {
  constexpr std::size_t most_useful = 4;
  if (l2_bytes == 0) return batch_lanes;
  const std::size_t held_with_one_to_spare = l2_bytes / table_bytes - (l2_bytes >= table_bytes ? 1 : 0);
  return held_with_one_to_spare == most_useful - 1 ? held_with_one_to_spare : most_useful;
}
static_assert(lanes_for_l2(0) == batch_lanes && lanes_for_l2(4 * table_bytes) == 3);
static_assert(lanes_for_l2(2 * table_bytes) == 4 && lanes_for_l2(5 * table_bytes) == 4);

template <std::size_t N>
inline constexpr std::size_t scratch_words = N * pow::table_words;
inline constexpr std::size_t batch_scratch_words = scratch_words<batch_lanes>;

// Lane k's word table is words [k * table_words, (k + 1) * table_words).
template <std::size_t N>
using LanesScratch = std::span<std::uint32_t, scratch_words<N>>;
using BatchScratch = LanesScratch<batch_lanes>;

template <std::size_t N>
using LaneMessages = std::array<std::span<const std::uint8_t>, N>;

// One word per accumulator and lane, indexed [accumulator][lane].
template <std::size_t N>
using LaneWords = std::array<std::array<std::uint32_t, N>, pow::accumulators>;

// The sandglass digests of `messages`, in lane order. The scratch's contents
// on entry do not matter and it is left walked. Built for every N from
// batch_lanes to max_lanes.
template <std::size_t N>
std::array<Digest, N> sandglass_hash_batch(const LaneMessages<N>& messages, LanesScratch<N> scratch);

// The lanes' walks over their filled tables, interleaved step by step:
// within a round, (accumulator 0, lane 0), (accumulator 0, lane 1), ...,
// (accumulator 1, lane 0), ... Each lane keeps the one-lane order on its own
// table, so each ends with the one-lane walk's table and accumulators. `acc`
// holds the accumulators before round 0 and receives them after the last;
// `first_index` holds what each reads in round 0; only its low 17 bits are
// used, so no value can reach outside the lane's table.
template <std::size_t N>
void walk_batch(LanesScratch<N> scratch, LaneWords<N>& acc, const LaneWords<N>& first_index);

// Every lane count built, as X(N) for N = batch_lanes .. max_lanes: the one
// list the declarations here and the instantiations in tuning.cpp expand.
#define VELPOW_TUNING_LANE_COUNTS(X) X(2) X(3) X(4) X(5) X(6)

#define VELPOW_TUNING_DECLARE(N)                                                                             \
  extern template std::array<Digest, N> sandglass_hash_batch<N>(const LaneMessages<N>&, LanesScratch<N>); \
  extern template void walk_batch<N>(LanesScratch<N>, LaneWords<N>&, const LaneWords<N>&);
VELPOW_TUNING_LANE_COUNTS(VELPOW_TUNING_DECLARE)
#undef VELPOW_TUNING_DECLARE

#define VELPOW_TUNING_SUM(N) +N
static_assert(0 VELPOW_TUNING_LANE_COUNTS(VELPOW_TUNING_SUM) == (batch_lanes + max_lanes) * (max_lanes - batch_lanes + 1) / 2,
              "the list holds every lane count from batch_lanes to max_lanes");
#undef VELPOW_TUNING_SUM

// Calls `f` with std::integral_constant<std::size_t, n>, so that a lane
// count decided at run time reaches the batch built for it; does nothing for
// a count that is not built.
template <class F>
void with_lane_count(std::size_t n, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((n == batch_lanes + I ? (f(std::integral_constant<std::size_t, batch_lanes + I>{}), true) : false) || ...);
  }(std::make_index_sequence<max_lanes - batch_lanes + 1>{});
}

}  // namespace velpow::tuning
