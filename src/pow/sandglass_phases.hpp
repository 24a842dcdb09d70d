#pragma once
// The phases of one sandglass evaluation around the walk, shared by the
// one-lane kernels and the two-lane batch so that both compute them from one
// definition. Internal to the proof-of-work hash.

#include <array>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "pow/sandglass.hpp"
#include "pow/sha256.hpp"

namespace velpow::pow::phases {

struct Seed {
  Digest digest;                    // D = SHA-256(message)
  std::array<std::uint32_t, 8> words;  // D as big-endian words s0..s7
};

struct WalkStart {
  std::array<std::uint32_t, accumulators> acc;    // accumulators before round 0
  std::array<std::uint32_t, accumulators> index;  // what each reads in round 0
};

inline Seed seed(std::span<const std::uint8_t> message) {
  Seed s{sha256(message), {}};
  for (std::size_t k = 0; k < s.words.size(); ++k) s.words[k] = load_be32(&s.digest[4 * k]);
  return s;
}

// Writes every word of N tables at once, table k from seed words seeds[k]
// (unrolled by the seed's period, so each seed word stays in a register);
// returns each table's F, the last word written. One fill is a single
// dependency chain, each word waiting on the mixer for the one before, so
// stepping N independent chains side by side costs little more than one.
template <std::size_t N>
inline std::array<std::uint32_t, N> fill_lanes(const std::array<std::uint32_t*, N>& tables,
                                               const std::array<std::array<std::uint32_t, 8>, N>& seeds) {
  std::array<std::uint32_t, N> r;
  for (std::size_t k = 0; k < N; ++k) r[k] = lowbias32(seeds[k][0] ^ golden);
  for (std::size_t i = 0; i < table_words; i += 8) {
#pragma GCC unroll 8
    for (std::size_t s = 0; s < 8; ++s) {
#pragma GCC unroll 4
      for (std::size_t k = 0; k < N; ++k) {
        r[k] = lowbias32(seeds[k][s] + r[k] + golden);
        tables[k][i + s] = r[k];
      }
    }
  }
  return r;
}

// The one-table fill, returning F. F is kept by the caller because the walk
// may overwrite table word 0x1FFFF.
inline std::uint32_t fill(std::uint32_t* table, const std::array<std::uint32_t, 8>& s) {
  return fill_lanes<1>({table}, {s})[0];
}

inline WalkStart walk_start(std::uint32_t last_fill_word) {
  WalkStart w{};
  std::uint32_t a = last_fill_word;
  for (std::uint32_t j = 0; j < accumulators; ++j) {
    a = lowbias32(a ^ (j + 1));  // a1..a4, each from the one before
    w.acc[j] = lowbias32(a ^ golden);
    w.index[j] = a & index_mask;
  }
  return w;
}

inline Digest finish(const Digest& seed_digest, std::uint32_t last_fill_word,
                     const std::array<std::uint32_t, accumulators>& acc) {
  std::array<std::uint8_t, final_message_bytes> message;
  std::copy(seed_digest.begin(), seed_digest.end(), message.begin());
  store_be32(&message[32], last_fill_word);
  for (std::size_t j = 0; j < accumulators; ++j) store_be32(&message[36 + 4 * j], acc[j]);
  return sha256(message);
}

}  // namespace velpow::pow::phases
