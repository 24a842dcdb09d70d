#include "pow/lanes.hpp"

#include <utility>

#include "pow/sandglass_phases.hpp"

namespace velpow::pow::lanes {

namespace {

// Indexed [accumulator * N + lane]: the order of the steps within a round.
template <std::size_t N>
using StepWords = std::array<std::uint32_t, accumulators * N>;

// Lane k's words are addressed as tables[k * table_words + index]: one base
// register for every lane, the lane's offset a displacement. A pointer per
// lane would take the registers that three lanes' twelve accumulators need.
template <std::size_t Offset>
[[gnu::always_inline]] inline void walk_step(std::uint32_t* tables, std::uint32_t& a, std::uint32_t index,
                                             std::uint32_t i) {
  std::uint64_t p = index;
  const std::uint32_t word = tables[Offset + p];
  // As in the grind's walk: an index the optimiser cannot see through keeps
  // the load and the store each on an indexed address, with no LEA on the
  // chain's critical path.
  asm("" : "+r"(p));
  const std::uint32_t v = lowbias32(a ^ word);
  tables[Offset + p] = v + i;
  a = v;
  // Serves the same accumulator's read of the same lane in the next round.
  __builtin_prefetch(&tables[Offset + (v & index_mask)], 0, 3);
}

// One round: accumulator 0 of every lane, then accumulator 1, ... Each lane
// sees its own steps in the one-lane order, accumulator 0 to 3, each store
// done before its next step reads; the lanes' tables are disjoint, so how
// their steps interleave changes nothing.
template <std::size_t N, std::size_t... S>
[[gnu::always_inline]] inline void walk_round(std::uint32_t* tables, StepWords<N>& a, const StepWords<N>& index,
                                              std::uint32_t i, std::index_sequence<S...>) {
  (walk_step<(S % N) * table_words>(tables, a[S], index[S], i), ...);
}

template <std::size_t N>
[[gnu::noinline]] void walk_lanes(std::uint32_t* tables, StepWords<N>& acc, const StepWords<N>& first_index) {
  constexpr auto steps = std::make_index_sequence<accumulators * N>{};
  StepWords<N> a = acc;
  walk_round<N>(tables, a, first_index, 0, steps);
  for (std::uint32_t i = 1; i < walk_rounds; ++i) {
    // The index each step reads is recomputed from its accumulator rather
    // than kept: 4N accumulators already fill most of the registers.
    StepWords<N> index;
    for (std::size_t s = 0; s < index.size(); ++s) index[s] = a[s] & index_mask;
    walk_round<N>(tables, a, index, i, steps);
  }
  acc = a;
}

}  // namespace

template <std::size_t N>
std::array<Digest, N> sandglass_hash_lanes(const LaneMessages<N>& messages, LanesScratch<N> scratch) {
  std::uint32_t* const tables = scratch.data();

  std::array<phases::Seed, N> seeds;
  std::array<std::array<std::uint32_t, 8>, N> seed_words;
  std::array<std::uint32_t*, N> lane_tables;
  for (std::size_t k = 0; k < N; ++k) {
    seeds[k] = phases::seed(messages[k]);
    seed_words[k] = seeds[k].words;
    lane_tables[k] = tables + k * table_words;
  }
  const std::array<std::uint32_t, N> last_fill_word = phases::fill_lanes<N>(lane_tables, seed_words);

  StepWords<N> acc;
  StepWords<N> first_index;
  for (std::size_t k = 0; k < N; ++k) {
    const phases::WalkStart start = phases::walk_start(last_fill_word[k]);
    for (std::size_t j = 0; j < accumulators; ++j) {
      acc[j * N + k] = start.acc[j];
      first_index[j * N + k] = start.index[j] & index_mask;
    }
  }

  walk_lanes<N>(tables, acc, first_index);

  std::array<Digest, N> digests;
  for (std::size_t k = 0; k < N; ++k) {
    std::array<std::uint32_t, accumulators> lane_acc;
    for (std::size_t j = 0; j < accumulators; ++j) lane_acc[j] = acc[j * N + k];
    digests[k] = phases::finish(seeds[k].digest, last_fill_word[k], lane_acc);
  }
  return digests;
}

template std::array<Digest, 3> sandglass_hash_lanes<3>(const LaneMessages<3>&, LanesScratch<3>);

}  // namespace velpow::pow::lanes
