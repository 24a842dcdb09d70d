#pragma once
// The sandglass hash: the proof-of-work function from the fork height on.
// SHA-256 seeds a 512 KiB table of 32-bit words, four accumulators walk it
// for 0x80000 data-dependent rounds, and SHA-256 of the seed, the last fill
// word and the accumulators is the digest.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/hex.hpp"

namespace velpow::pow {

inline constexpr std::size_t table_words = 0x20000;
inline constexpr std::uint32_t index_mask = 0x1FFFF;
inline constexpr std::uint32_t walk_rounds = 0x80000;
inline constexpr std::size_t accumulators = 4;
inline constexpr std::uint32_t golden = 0x9E3779B9;
inline constexpr std::uint32_t mix_multiplier_1 = 0x7FEB352D;
inline constexpr std::uint32_t mix_multiplier_2 = 0x846CA68B;
inline constexpr std::size_t final_message_bytes = 52;

static_assert((table_words & (table_words - 1)) == 0, "the index mask needs a power-of-two table");
static_assert(index_mask == table_words - 1);
static_assert(final_message_bytes == 32 + 4 + 4 * accumulators);

// The 32-bit mixer used by every phase.
constexpr std::uint32_t lowbias32(std::uint32_t x) {
  x ^= x >> 16;
  x *= mix_multiplier_1;
  x ^= x >> 15;
  x *= mix_multiplier_2;
  x ^= x >> 16;
  return x;
}

// One word table: its length is part of the type, so no hash can be handed
// a table of another size.
using TableSpan = std::span<std::uint32_t, table_words>;

}  // namespace velpow::pow
