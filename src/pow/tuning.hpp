#pragma once
// The two-lane batch of the grind: the sandglass hashes of two nonces
// evaluated together, so that one lane's work fills the time the other waits
// on its table reads and on the mixer. Each lane's digest is, bit for bit, the
// one-lane sandglass digest of its header; only the order of independent work
// differs.
//
// It does not go through the one-lane kernel selection: it never reads
// VESKA_PREFETCH or VESKA_BMI2, and its walk always prefetches into every
// cache level. The batch state lives in local values: beyond what SHA-256
// needs, nothing is allocated per batch.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/hex.hpp"
#include "pow/sandglass.hpp"

namespace velpow::tuning {

inline constexpr std::size_t batch_lanes = 2;
// Lane k's word table is words [k * table_words, (k + 1) * table_words).
inline constexpr std::size_t batch_scratch_words = batch_lanes * pow::table_words;

// One word per accumulator and lane, indexed [accumulator][lane].
using LaneWords = std::array<std::array<std::uint32_t, batch_lanes>, pow::accumulators>;

using BatchScratch = std::span<std::uint32_t, batch_scratch_words>;

// The sandglass digests of the lane headers, in lane order. The scratch's
// contents on entry do not matter and it is left walked.
std::array<Digest, batch_lanes> sandglass_hash_batch(
    const std::array<std::span<const std::uint8_t>, batch_lanes>& lane_headers, BatchScratch scratch);

// Both lanes' walks over their filled tables, interleaved step by step:
// within a round, (accumulator 0, lane 0), (accumulator 0, lane 1),
// (accumulator 1, lane 0), ... Each lane keeps the one-lane order on its own
// table, so each ends with the one-lane walk's table and accumulators. `acc`
// holds the accumulators before round 0 and receives them after the last;
// `first_index` holds what each reads in round 0; only its low 17 bits are
// used, so no value can reach outside the lane's table.
void walk_batch(BatchScratch scratch, LaneWords& acc,
                const LaneWords& first_index);

}  // namespace velpow::tuning
