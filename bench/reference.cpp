/*
 * Hashes a batch of messages in lockstep, one lane per message. reference_hash checks the buffer
 * sizes and picks the hash_lanes instance built for the batch's width. There each lane takes the
 * SHA-256 of its message as a seed, fills its own table from it in one chain, walks the table with
 * four accumulators that read and overwrite words, and hashes seed, last fill word and
 * accumulators into its digest. Lanes share no data, so a digest does not depend on the width.
 */
#include "reference.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <utility>

#include "base/bytes.hpp"
#include "pow/sandglass.hpp"

namespace velpow::bench {

namespace {

using pow::golden;
using pow::index_mask;
using pow::lowbias32;
using pow::table_words;

// Calls f(integral_constant<K>) for K = 0 .. N-1, unrolled by the compiler
// whatever N is: the lanes' work stays in straight-line code.
template <std::size_t N, typename F>
inline __attribute__((always_inline)) void each(F&& f) {
  [&]<std::size_t... K>(std::index_sequence<K...>) { (f(std::integral_constant<std::size_t, K>{}), ...); }(
      std::make_index_sequence<N>{});
}

template <std::size_t N>
void hash_lanes(const std::span<const std::uint8_t>* messages, std::uint32_t* scratch, Digest* out) {
  std::array<Digest, N> seed{};
  std::array<std::array<std::uint32_t, 8>, N> s{};
  std::array<std::uint32_t*, N> t{};
  std::array<std::uint32_t, N> r{};
  each<N>([&](auto k) {
    SHA256(messages[k].data(), messages[k].size(), seed[k].data());
    for (std::size_t w = 0; w < 8; ++w) s[k][w] = load_be32(&seed[k][4 * w]);
    t[k] = scratch + k * table_words;
    r[k] = lowbias32(s[k][0] ^ golden);
  });
  // Eight words a turn, one per seed word, so table_words must be a multiple of 8 or the last turn
  // writes past the lane's table.
  for (std::size_t i = 0; i < table_words; i += 8) {
    for (std::size_t w = 0; w < 8; ++w) {
      each<N>([&](auto k) {
        r[k] = lowbias32(s[k][w] + r[k] + golden);
        t[k][i + w] = r[k];
      });
    }
  }

  // Accumulator j of lane k; its next index is always acc & index_mask, but
  // for round 0, whose indices come from the start values.
  std::array<std::array<std::uint32_t, N>, 4> acc{};
  std::array<std::array<std::uint32_t, N>, 4> first{};
  each<N>([&](auto k) {
    std::uint32_t a = r[k];
    for (std::uint32_t j = 0; j < 4; ++j) {
      a = lowbias32(a ^ (j + 1));
      acc[j][k] = lowbias32(a ^ golden);
      first[j][k] = a & index_mask;
    }
  });
  const auto step = [&](std::size_t j, auto k, std::uint32_t p, std::uint32_t round) {
    const std::uint32_t v = lowbias32(acc[j][k] ^ t[k][p]);
    // The table gets v + round but the accumulator keeps v. Two accumulators of a lane can meet at
    // one word, so j must run in order: the later one reads what the earlier one stored.
    t[k][p] = v + round;
    acc[j][k] = v;
    __builtin_prefetch(&t[k][v & index_mask], 0, 3);  // PREFETCHT0
  };
  each<4>([&](auto j) { each<N>([&](auto k) { step(j, k, first[j][k], 0); }); });
  for (std::uint32_t i = 1; i < pow::walk_rounds; ++i) {
    each<4>([&](auto j) { each<N>([&](auto k) { step(j, k, acc[j][k] & index_mask, i); }); });
  }

  each<N>([&](auto k) {
    std::array<std::uint8_t, pow::final_message_bytes> message{};
    std::copy(seed[k].begin(), seed[k].end(), message.begin());
    // r[k] is still the last word of the fill, whatever the walk has since stored there.
    store_be32(&message[32], r[k]);
    for (std::size_t j = 0; j < 4; ++j) store_be32(&message[36 + 4 * j], acc[j][k]);
    SHA256(message.data(), message.size(), out[k].data());
  });
}

}  // namespace

bool reference_hash(std::span<const std::span<const std::uint8_t>> messages, std::span<std::uint32_t> scratch,
                    std::span<Digest> out) {
  const std::size_t n = messages.size();
  if (scratch.size() != n * table_words || out.size() != n) return false;
  bool done = false;
  // At most one width matches: n = 4 runs hash_lanes<4>, while n = 0 or 5 runs none and leaves
  // done false.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((n == reference_lanes[I] ? (hash_lanes<reference_lanes[I]>(messages.data(), scratch.data(), out.data()),
                                 done = true)
                              : false),
     ...);
  }(std::make_index_sequence<reference_lanes.size()>{});
  return done;
}

}  // namespace velpow::bench
