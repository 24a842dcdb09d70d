#pragma once
// One body of the one-lane sandglass hash, specialised at build time by its
// prefetch hint and its use of BMI2, so no walk loop ever tests a setting.

#include <cstdint>
#include <span>

#include "pow/cpu_features.hpp"
#include "pow/prefetch.hpp"
#include "pow/sandglass_phases.hpp"

namespace velpow::pow {

namespace kernel_detail {

template <Prefetch P>
[[gnu::always_inline]] inline void prefetch(const std::uint32_t* word) {
  if constexpr (P == Prefetch::t0) {
    __builtin_prefetch(word, 0, 3);
  } else if constexpr (P == Prefetch::t1) {
    __builtin_prefetch(word, 0, 2);
  } else if constexpr (P == Prefetch::nta) {
    __builtin_prefetch(word, 0, 0);
  }
}

// The walk, round by round and accumulator 0 to 3 within a round: the order is
// part of the function because accumulators read each other's stores.
template <Prefetch P, bool Bmi2>
[[gnu::always_inline]] inline void walk_body(std::uint32_t* table, phases::WalkStart& state) {
  std::uint32_t shift16 = 16;
  std::uint32_t shift15 = 15;
  if constexpr (Bmi2) {
    // Hiding the counts from the optimiser keeps them in registers, which is
    // what lets the BMI2 build shift with SHRX instead of SHR by immediate.
    asm("" : "+r"(shift16), "+r"(shift15));
  }
  // Forced inline even in unoptimised builds: an out-of-line lambda would not
  // carry the caller's BMI2 target and would shift without SHRX.
  const auto mix = [shift16, shift15](std::uint32_t x) __attribute__((always_inline)) {
    x ^= x >> shift16;
    x *= mix_multiplier_1;
    x ^= x >> shift15;
    x *= mix_multiplier_2;
    x ^= x >> shift16;
    return x;
  };
  std::uint32_t a0 = state.acc[0], a1 = state.acc[1], a2 = state.acc[2], a3 = state.acc[3];
  std::uint32_t p0 = state.index[0], p1 = state.index[1], p2 = state.index[2], p3 = state.index[3];
  for (std::uint32_t i = 0; i < walk_rounds; ++i) {
    // The prefetch after each step serves the same accumulator's read in the
    // next round, three steps (the other accumulators') later.
#define VELPOW_WALK_STEP(a, p)             \
  {                                        \
    const std::uint32_t v = mix(a ^ table[p]); \
    table[p] = v + i;                      \
    a = v;                                 \
    p = v & index_mask;                    \
    prefetch<P>(&table[p]);                \
  }
    VELPOW_WALK_STEP(a0, p0)
    VELPOW_WALK_STEP(a1, p1)
    VELPOW_WALK_STEP(a2, p2)
    VELPOW_WALK_STEP(a3, p3)
#undef VELPOW_WALK_STEP
  }
  state.acc = {a0, a1, a2, a3};
}

template <Prefetch P>
[[gnu::noinline]] void walk_plain(std::uint32_t* table, phases::WalkStart& state) {
  walk_body<P, false>(table, state);
}

#if VELPOW_CPU_X86_64
// Only the walk is built for BMI2; this is the one place the instruction can
// appear, and it is reached only after the processor was found to have it.
template <Prefetch P>
[[gnu::noinline, gnu::target("bmi2")]] void walk_bmi2(std::uint32_t* table, phases::WalkStart& state) {
  walk_body<P, true>(table, state);
}
#else
// No BMI2 outside x86-64: the BMI2 kernels keep their places in the kernel
// table but walk as the plain ones do. They are never chosen here anyway, as
// no processor of this kind reports BMI2.
template <Prefetch P>
[[gnu::noinline]] void walk_bmi2(std::uint32_t* table, phases::WalkStart& state) {
  walk_body<P, false>(table, state);
}
#endif

}  // namespace kernel_detail

// Writes the sandglass digest of `message` to `out`, using `table` as scratch.
// The table's contents on entry do not matter and it is left walked.
// Allocates nothing and makes no system call.
template <Prefetch P, bool Bmi2>
void sandglass_hash_kernel(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> message,
                           TableSpan table) {
  const phases::Seed seed = phases::seed(message);
  const std::uint32_t last_fill_word = phases::fill(table.data(), seed.words);
  phases::WalkStart state = phases::walk_start(last_fill_word);
  if constexpr (Bmi2) {
    kernel_detail::walk_bmi2<P>(table.data(), state);
  } else {
    kernel_detail::walk_plain<P>(table.data(), state);
  }
  const Digest digest = phases::finish(seed.digest, last_fill_word, state.acc);
  std::copy(digest.begin(), digest.end(), out.begin());
}

}  // namespace velpow::pow
