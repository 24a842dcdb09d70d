#pragma once
// An independent sandglass kernel for measuring the product against: N lanes
// in the plainest form that is still fast. The N fills step side by side (each
// is one long chain of multiplications, so N chains keep the multiplier busy);
// the walks run interleaved step by step, each step reading the word its
// accumulator names, writing it back and prefetching (T0) the word the same
// accumulator reads in the next round. It shares nothing with the product's
// kernels but the hash's constants and mixer, and SHA-256 comes straight
// from OpenSSL, so its digests are a check of both.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/hex.hpp"

namespace velpow::bench {

// The lane counts built: one by one, and the widths worth sweeping.
inline constexpr std::array<std::size_t, 6> reference_lanes = {1, 2, 3, 4, 6, 8};

// The digests of messages.size() lanes (one of reference_lanes) into `out`,
// in lane order, over a scratch of that many word tables side by side (lane
// k's at words [k * table_words, (k + 1) * table_words)); its contents on
// entry do not matter. False for a lane count not built or sizes that do not
// match it.
bool reference_hash(std::span<const std::span<const std::uint8_t>> messages, std::span<std::uint32_t> scratch,
                    std::span<Digest> out);

}  // namespace velpow::bench
