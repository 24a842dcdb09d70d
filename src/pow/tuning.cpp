#include "pow/tuning.hpp"

#include "pow/sandglass_phases.hpp"

namespace velpow::tuning {

using pow::index_mask;
using pow::table_words;

namespace {

[[gnu::always_inline]] inline void walk_step(std::uint32_t* table, std::uint32_t& a, std::uint32_t index,
                                             std::uint32_t i) {
  std::uint64_t p = index;
  const std::uint32_t word = table[p];
  // The store gets an index the optimiser cannot see through. Otherwise it
  // computes the shared address once, with a LEA that sits between the AND
  // and the load on every chain's critical path; this way the load and the
  // store each use an indexed address, and eight chains walk about 2% faster.
  asm("" : "+r"(p));
  const std::uint32_t v = pow::lowbias32(a ^ word);
  table[p] = v + i;
  a = v;
  // Serves the same accumulator's read of the same lane in the next round,
  // seven other steps later.
  __builtin_prefetch(&table[v & index_mask], 0, 3);
}

}  // namespace

std::array<Digest, batch_lanes> sandglass_hash_batch(
    const std::array<std::span<const std::uint8_t>, batch_lanes>& lane_headers, BatchScratch scratch) {
  std::uint32_t* const tables = scratch.data();

  std::array<pow::phases::Seed, batch_lanes> seeds;
  std::array<std::array<std::uint32_t, 8>, batch_lanes> seed_words;
  for (std::size_t k = 0; k < batch_lanes; ++k) {
    seeds[k] = pow::phases::seed(lane_headers[k]);
    seed_words[k] = seeds[k].words;
  }

  // The lanes' fills are independent chains, so they run side by side rather
  // than one after the other.
  const std::array<std::uint32_t, batch_lanes> last_fill_word =
      pow::phases::fill_lanes<batch_lanes>({tables, tables + table_words}, seed_words);

  LaneWords acc;
  LaneWords first_index;
  for (std::size_t k = 0; k < batch_lanes; ++k) {
    const pow::phases::WalkStart start = pow::phases::walk_start(last_fill_word[k]);
    for (std::size_t j = 0; j < pow::accumulators; ++j) {
      acc[j][k] = start.acc[j];
      first_index[j][k] = start.index[j];
    }
  }

  walk_batch(scratch, acc, first_index);

  std::array<Digest, batch_lanes> digests;
  for (std::size_t k = 0; k < batch_lanes; ++k) {
    std::array<std::uint32_t, pow::accumulators> lane_acc;
    for (std::size_t j = 0; j < pow::accumulators; ++j) lane_acc[j] = acc[j][k];
    digests[k] = pow::phases::finish(seeds[k].digest, last_fill_word[k], lane_acc);
  }
  return digests;
}

void walk_batch(BatchScratch scratch, LaneWords& acc,
                const LaneWords& first_index) {
  // Lane 1's words are addressed from lane 0's base plus a constant, so both
  // lanes share one base register.
  std::uint32_t* const t0 = scratch.data();
  std::uint32_t* const t1 = t0 + table_words;

  std::uint32_t a00 = acc[0][0], a01 = acc[0][1], a10 = acc[1][0], a11 = acc[1][1];
  std::uint32_t a20 = acc[2][0], a21 = acc[2][1], a30 = acc[3][0], a31 = acc[3][1];

  // Round 0 reads the first indices. Every later round reads at the index the
  // previous round left in the accumulator's low bits, recomputed rather than
  // kept: sixteen live values would not fit in the registers, and a spilled
  // index would put a store and a reload on every step's dependency chain.
  walk_step(t0, a00, first_index[0][0] & index_mask, 0);
  walk_step(t1, a01, first_index[0][1] & index_mask, 0);
  walk_step(t0, a10, first_index[1][0] & index_mask, 0);
  walk_step(t1, a11, first_index[1][1] & index_mask, 0);
  walk_step(t0, a20, first_index[2][0] & index_mask, 0);
  walk_step(t1, a21, first_index[2][1] & index_mask, 0);
  walk_step(t0, a30, first_index[3][0] & index_mask, 0);
  walk_step(t1, a31, first_index[3][1] & index_mask, 0);
  for (std::uint32_t i = 1; i < pow::walk_rounds; ++i) {
    walk_step(t0, a00, a00 & index_mask, i);
    walk_step(t1, a01, a01 & index_mask, i);
    walk_step(t0, a10, a10 & index_mask, i);
    walk_step(t1, a11, a11 & index_mask, i);
    walk_step(t0, a20, a20 & index_mask, i);
    walk_step(t1, a21, a21 & index_mask, i);
    walk_step(t0, a30, a30 & index_mask, i);
    walk_step(t1, a31, a31 & index_mask, i);
  }

  acc = {{{a00, a01}, {a10, a11}, {a20, a21}, {a30, a31}}};
}

}  // namespace velpow::tuning
