#include "pow/lanes.hpp"

#include <gtest/gtest.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <string>
#include <type_traits>
#include <vector>

#include "pow/cpu_features.hpp"
#include "pow/sandglass_kernel.hpp"
#include "vectors.hpp"

namespace velpow::pow::lanes {
namespace {

using testing::fork_header;
using testing::sandglass_vectors;

using Message = std::vector<std::uint8_t>;
using Scratch = testing::HeapWords<3 * table_words>;

// The one-lane reference, called directly so that no setting can choose
// another kernel for it.
Digest one_lane(const Message& message) {
  testing::Table table;
  Digest out{};
  sandglass_hash_kernel<Prefetch::t0, false>(out, message, table);
  return out;
}

std::array<Digest, 3> three(const Message& a, const Message& b, const Message& c, LanesScratch<3> scratch) {
  return sandglass_hash_lanes<3>({a, b, c}, scratch);
}

// Every known digest in every lane, beside every other one, so that a lane
// reading another's table, header or accumulators cannot pass.
TEST(SandglassLanes, KnownDigestsInEveryLane) {
  Scratch scratch;
  const auto& vectors = sandglass_vectors();
  for (std::size_t shift = 0; shift < vectors.size(); ++shift) {
    const auto& a = vectors[shift];
    const auto& b = vectors[(shift + 1) % vectors.size()];
    const auto& c = vectors[(shift + 2) % vectors.size()];
    const auto digests = three(a.message, b.message, c.message, scratch);
    EXPECT_EQ(to_hex(digests[0]), a.digest_hex) << a.name << " in lane 0";
    EXPECT_EQ(to_hex(digests[1]), b.digest_hex) << b.name << " in lane 1";
    EXPECT_EQ(to_hex(digests[2]), c.digest_hex) << c.name << " in lane 2";
  }
}

// Each lane against the one-lane kernel: heights from the fork on, lengths
// around SHA-256's block boundaries, the same header in several lanes, and a
// scratch left dirty by the batch before (the lanes' tables rotated).
TEST(SandglassLanes, EachLaneEqualsTheOneLaneHash) {
  std::vector<Message> messages;
  for (const std::size_t length : {4u, 55u, 56u, 63u, 64u, 65u, 148u, 149u}) {
    Message m = fork_header(length, 0x01020304);
    store_be32(m.data(), 33550 + static_cast<std::uint32_t>(length) * 977);
    m.back() ^= static_cast<std::uint8_t>(length);
    messages.push_back(m);
  }
  messages.push_back(fork_header(148, 0xFFFFFFFF));
  messages.push_back(messages.back());
  messages.push_back(messages.back());

  Scratch scratch;
  for (std::size_t i = 0; i < scratch.span().size(); ++i) scratch[i] = static_cast<std::uint32_t>(i * 2654435761u);
  for (std::size_t i = 0; i + 3 <= messages.size(); ++i) {
    const auto digests = three(messages[i], messages[i + 1], messages[i + 2], scratch);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(to_hex(digests[k]), to_hex(one_lane(messages[i + k]))) << "message " << i + k << " in lane " << k;
    }
  }
}

// Only where the second-level cache holds three 512 KiB tables; an unknown
// size is two lanes. The sizes are those of real cores.
TEST(SandglassLanes, ThirdLaneOnlyWhereTheSecondLevelCacheHoldsThreeTables) {
  struct Case {
    std::size_t l2_bytes;
    std::size_t lanes;
  };
  constexpr std::size_t KiB = 1024;
  for (const Case& c : {Case{0, 2}, Case{256 * KiB, 2}, Case{512 * KiB, 2}, Case{1024 * KiB, 2},
                        Case{1280 * KiB, 2}, Case{1536 * KiB - 1, 2}, Case{1536 * KiB, 3}, Case{2048 * KiB, 3},
                        Case{3072 * KiB, 3}, Case{16384 * KiB, 3}}) {
    EXPECT_EQ(lanes_for_l2(c.l2_bytes), c.lanes) << c.l2_bytes;
  }
  static_assert(table_bytes == 512 * KiB);
}

// The reader against the processor's own answer in the extended CPUID leaf
// that Intel and AMD both fill (0x80000006, ECX bits 31 to 16, in KiB), read
// here apart from the C library the reader asks; off x86 the size is unknown.
TEST(SandglassLanes, CacheReaderAgreesWithCpuid) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000006, &eax, &ebx, &ecx, &edx) == 0 || (ecx >> 16) == 0) {
    GTEST_SKIP() << "this processor does not report its second-level cache in leaf 0x80000006";
  }
  EXPECT_EQ(cpu::l2_cache_bytes(), std::size_t{ecx >> 16} * 1024);
#else
  EXPECT_EQ(cpu::l2_cache_bytes(), 0u);
#endif
}

TEST(SandglassLanes, OnlyScratchOfExactlyThreeTablesCanBeHashedIn) {
  static_assert(!std::is_convertible_v<std::span<std::uint32_t>, LanesScratch<3>>);
  static_assert(!std::is_constructible_v<LanesScratch<3>, std::span<std::uint32_t, 2 * table_words>>);
  static_assert(!std::is_constructible_v<LanesScratch<3>, std::span<std::uint32_t, 3 * table_words + 1>>);
}

}  // namespace
}  // namespace velpow::pow::lanes
