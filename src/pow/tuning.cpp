#include "pow/tuning.hpp"

#include <utility>

#include "pow/sandglass_phases.hpp"

namespace velpow::tuning {

using pow::accumulators;
using pow::index_mask;
using pow::table_words;

namespace {

// Indexed [accumulator * N + lane]: the order of the steps within a round.
template <std::size_t N>
using StepWords = std::array<std::uint32_t, accumulators * N>;

// One walk step on one lane's table. Callers pass lane k's table as
// tables + k * table_words, a constant offset that becomes each address's
// displacement: every lane shares one base register, as a pointer per lane
// would take registers the accumulators need.
[[gnu::always_inline]] inline std::uint32_t walk_step(std::uint32_t* table, std::uint32_t a, std::uint32_t index,
                                                      std::uint32_t i) {
  std::uint64_t p = index;
  const std::uint32_t word = table[p];
  // The store gets an index the optimiser cannot see through. Otherwise it
  // computes the shared address once, with a LEA that sits between the AND
  // and the load on every chain's critical path; this way the load and the
  // store each use an indexed address, and the chains walk about 2% faster.
  asm("" : "+r"(p));
  const std::uint32_t v = pow::lowbias32(a ^ word);
  table[p] = v + i;
  // Serves the same accumulator's read of the same lane in the next round,
  // 4N - 1 other steps later.
  __builtin_prefetch(&table[v & index_mask], 0, 3);
  return v;
}

// One round: accumulator 0 of every lane, then accumulator 1, ... Each lane
// sees its own steps in the one-lane order, accumulator 0 to 3, each store
// done before its next step reads; the lanes' tables are disjoint, so how
// their steps interleave changes nothing. The accumulators go in and come out
// as values: handed to the steps by reference, g++ 12 kept each step's store
// address and value on the stack to store again after the loop, and two lanes
// walked 10% slower than written out by hand; as values, two lanes compile
// to the hand-written loop, with nothing on the stack.
template <std::size_t N, std::size_t... S>
[[gnu::always_inline]] inline StepWords<N> walk_first_round(std::uint32_t* tables, const StepWords<N>& a,
                                                            const LaneWords<N>& first_index,
                                                            std::index_sequence<S...>) {
  return {walk_step(tables + (S % N) * table_words, a[S], first_index[S / N][S % N] & index_mask, 0)...};
}

// Every later round reads at the index the previous round left in the
// accumulator's low bits, recomputed rather than kept: kept indices would
// double the live values, and a spilled index would put a store and a reload
// on every step's dependency chain.
template <std::size_t N, std::size_t... S>
[[gnu::always_inline]] inline StepWords<N> walk_round(std::uint32_t* tables, const StepWords<N>& a, std::uint32_t i,
                                                      std::index_sequence<S...>) {
  // A braced list is evaluated in order: the steps run as listed.
  return {walk_step(tables + (S % N) * table_words, a[S], a[S] & index_mask, i)...};
}

}  // namespace

template <std::size_t N>
void walk_batch(LanesScratch<N> scratch, LaneWords<N>& acc, const LaneWords<N>& first_index) {
  constexpr auto steps = std::make_index_sequence<accumulators * N>{};
  std::uint32_t* const tables = scratch.data();
  StepWords<N> a;
  for (std::size_t s = 0; s < a.size(); ++s) a[s] = acc[s / N][s % N];
  a = walk_first_round<N>(tables, a, first_index, steps);
  for (std::uint32_t i = 1; i < pow::walk_rounds; ++i) a = walk_round<N>(tables, a, i, steps);
  for (std::size_t s = 0; s < a.size(); ++s) acc[s / N][s % N] = a[s];
}

template <std::size_t N>
std::array<Digest, N> sandglass_hash_batch(const LaneMessages<N>& messages, LanesScratch<N> scratch) {
  std::uint32_t* const tables = scratch.data();

  std::array<pow::phases::Seed, N> seeds;
  std::array<std::array<std::uint32_t, 8>, N> seed_words;
  std::array<std::uint32_t*, N> lane_tables;
  for (std::size_t k = 0; k < N; ++k) {
    seeds[k] = pow::phases::seed(messages[k]);
    seed_words[k] = seeds[k].words;
    lane_tables[k] = tables + k * table_words;
  }
  // The lanes' fills are independent chains, so they run side by side rather
  // than one after the other.
  const std::array<std::uint32_t, N> last_fill_word = pow::phases::fill_lanes<N>(lane_tables, seed_words);

  LaneWords<N> acc;
  LaneWords<N> first_index;
  for (std::size_t k = 0; k < N; ++k) {
    const pow::phases::WalkStart start = pow::phases::walk_start(last_fill_word[k]);
    for (std::size_t j = 0; j < accumulators; ++j) {
      acc[j][k] = start.acc[j];
      first_index[j][k] = start.index[j];
    }
  }

  walk_batch<N>(scratch, acc, first_index);

  std::array<Digest, N> digests;
  for (std::size_t k = 0; k < N; ++k) {
    std::array<std::uint32_t, accumulators> lane_acc;
    for (std::size_t j = 0; j < accumulators; ++j) lane_acc[j] = acc[j][k];
    digests[k] = pow::phases::finish(seeds[k].digest, last_fill_word[k], lane_acc);
  }
  return digests;
}

#define VELPOW_TUNING_INSTANTIATE(N)                                                                  \
  template std::array<Digest, N> sandglass_hash_batch<N>(const LaneMessages<N>&, LanesScratch<N>); \
  template void walk_batch<N>(LanesScratch<N>, LaneWords<N>&, const LaneWords<N>&);
VELPOW_TUNING_LANE_COUNTS(VELPOW_TUNING_INSTANTIATE)
#undef VELPOW_TUNING_INSTANTIATE

}  // namespace velpow::tuning
