#include "pow/tuning.hpp"

#include <gtest/gtest.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "pow/cpu_features.hpp"
#include "pow/sandglass_kernel.hpp"
#include "pow/sandglass_phases.hpp"
#include "vectors.hpp"

namespace velpow::tuning {
namespace {

using pow::table_words;
using testing::fork_header;
using testing::sandglass_vectors;

using Message = std::vector<std::uint8_t>;
using Scratch = testing::HeapWords<batch_scratch_words>;
using Pair = LaneWords<batch_lanes>;

// The one-lane reference, called directly so that no setting can choose
// another kernel for it.
Digest one_lane(const Message& message) {
  testing::Table table;
  Digest out{};
  pow::sandglass_hash_kernel<pow::Prefetch::t0, false>(out, message, table);
  return out;
}

std::array<Digest, batch_lanes> batch(const Message& lane0, const Message& lane1,
                                      BatchScratch scratch) {
  return sandglass_hash_batch<batch_lanes>({lane0, lane1}, scratch);
}

Message header(std::uint32_t height, std::size_t length, std::uint32_t nonce) {
  Message h = fork_header(length, nonce);
  store_be32(h.data(), height);
  return h;
}

std::string hex32(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// Every known digest in each lane, beside every other one, so a lane that
// reads the other's table or header cannot pass. The pairs include the grind's
// own first batch: nonces 0 and 1 of the 148-byte fork-height header.
TEST(SandglassBatch, KnownDigestsInEitherLane) {
  Scratch scratch;
  const auto& vectors = sandglass_vectors();
  for (const auto& first : vectors) {
    for (const auto& second : vectors) {
      const auto digests = batch(first.message, second.message, scratch);
      EXPECT_EQ(to_hex(digests[0]), first.digest_hex) << first.name << " beside " << second.name;
      EXPECT_EQ(to_hex(digests[1]), second.digest_hex) << second.name << " beside " << first.name;
    }
  }
}

// The phases one by one, lane 1 carrying the fork-height message whose
// intermediate values are known, so a divergence says where it starts.
TEST(SandglassBatch, IntermediateValuesPerLane) {
  const Message messages[batch_lanes] = {fork_header(148, 0x01020304), fork_header(4)};
  Scratch scratch;
  std::fill(scratch.begin(), scratch.end(), 0xA5A5A5A5);
  std::uint32_t* const tables = scratch.data();

  std::array<pow::phases::Seed, batch_lanes> seeds;
  std::array<std::array<std::uint32_t, 8>, batch_lanes> seed_words;
  for (std::size_t k = 0; k < batch_lanes; ++k) {
    seeds[k] = pow::phases::seed(messages[k]);
    seed_words[k] = seeds[k].words;
  }
  const auto last_fill_word = pow::phases::fill_lanes<batch_lanes>({tables, tables + table_words}, seed_words);

  // Each lane's table is exactly the one-lane fill of its seed.
  for (std::size_t k = 0; k < batch_lanes; ++k) {
    std::vector<std::uint32_t> alone(table_words);
    EXPECT_EQ(last_fill_word[k], pow::phases::fill(alone.data(), seed_words[k])) << k;
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), tables + k * table_words)) << k;
  }
  EXPECT_EQ(tables[table_words], 0xdeaf1085u);
  EXPECT_EQ(tables[table_words + 1], 0x41fa2253u);
  EXPECT_EQ(last_fill_word[1], 0xc7e9ee92u);

  Pair acc;
  Pair first_index;
  std::array<pow::phases::WalkStart, batch_lanes> alone_state;
  for (std::size_t k = 0; k < batch_lanes; ++k) {
    alone_state[k] = pow::phases::walk_start(last_fill_word[k]);
    for (std::size_t j = 0; j < pow::accumulators; ++j) {
      acc[j][k] = alone_state[k].acc[j];
      first_index[j][k] = alone_state[k].index[j];
    }
  }
  std::vector<std::uint32_t> lane0_alone(tables, tables + table_words);
  pow::kernel_detail::walk_plain<pow::Prefetch::none>(lane0_alone.data(), alone_state[0]);

  walk_batch<batch_lanes>(scratch, acc, first_index);

  const std::uint32_t lane1_after_last_round[] = {0xd3e194fb, 0xa5f16826, 0x4cc3339c, 0x9669155f};
  for (std::size_t j = 0; j < pow::accumulators; ++j) {
    EXPECT_EQ(hex32(acc[j][1]), hex32(lane1_after_last_round[j])) << "accumulator " << j;
    EXPECT_EQ(hex32(acc[j][0]), hex32(alone_state[0].acc[j])) << "accumulator " << j;
  }
  EXPECT_TRUE(std::equal(lane0_alone.begin(), lane0_alone.end(), tables)) << "lane 0's walked table";
}

// Scratch of another length cannot reach the batch at all: the length is
// part of the type.
TEST(SandglassBatch, OnlyScratchOfExactlyTwoTablesCanBeHashedIn) {
  static_assert(!std::is_convertible_v<std::span<std::uint32_t>, BatchScratch>);
  static_assert(!std::is_constructible_v<BatchScratch, std::span<std::uint32_t, batch_scratch_words - 1>>);
  static_assert(!std::is_constructible_v<BatchScratch, std::span<std::uint32_t, batch_scratch_words + 1>>);
  static_assert(!std::is_constructible_v<LanesScratch<3>, std::span<std::uint32_t, scratch_words<2>>>);
}


// Every batch width built, each lane against the one-lane kernel. For each
// width the batches take the messages in turn, each batch's first lane the
// last one's last (so every pair of neighbours shares a batch, and a message
// moves from the last lane to the first), in one scratch left dirty by the
// batch before and filled with garbage at the start:
// - the grind's batch across the end of the nonces: 0xFFFFFFFF, then 0 (its
//   successor in the 32-bit nonce field), then 0xFFFFFFFF again, so two lanes
//   next take the pair swapped, and wider batches hold one header twice;
// - messages around SHA-256's block boundaries, from the fork height on, with
//   heights and nonces with bits in every byte, each beside its twin that
//   differs only in its last byte;
// - the known messages, the last of them twice, as a last batch with fewer
//   nonces than lanes repeats its last nonce.
TEST(SandglassBatch, EveryWidthEachLaneEqualsTheOneLaneHash) {
  std::vector<Message> messages = {fork_header(148, 0xFFFFFFFF), fork_header(148, 0), fork_header(148, 0xFFFFFFFF)};
  struct Case {
    std::size_t length;
    std::uint32_t height;
    std::uint32_t nonce;  // where the message reaches the nonce field
  };
  for (const Case& c : {Case{4, 33550, 0}, Case{55, 33551, 0}, Case{56, 0x00FF00FF, 0}, Case{63, 0xFFFFFFFF, 0},
                        Case{64, 0x7F00FF01, 0}, Case{65, 33550 + 65 * 977, 0}, Case{148, 0x000001FF, 0x80C0E0F0},
                        Case{149, 0x5A5AA5A5, 0xFFFFFFFE}}) {
    Message m = header(c.height, c.length, c.nonce);
    m.back() ^= static_cast<std::uint8_t>(c.length);
    messages.push_back(m);
    m.back() ^= 0x80;
    messages.push_back(m);
  }
  for (const auto& vector : sandglass_vectors()) messages.push_back(vector.message);
  messages.push_back(messages.back());
  std::vector<std::string> alone;
  for (const Message& m : messages) alone.push_back(to_hex(one_lane(m)));

  testing::HeapWords<scratch_words<max_lanes>> scratch;
  for (std::size_t i = 0; i < scratch.span().size(); ++i) scratch[i] = static_cast<std::uint32_t>(i * 2654435761u);
  std::size_t widths = 0;
  for (std::size_t n = batch_lanes; n <= max_lanes + 1; ++n) {
    with_lane_count(n, [&](auto lanes) {
      ++widths;
      for (std::size_t first = 0; first + lanes <= messages.size(); first += lanes - 1) {
        LaneMessages<lanes> batch_messages;
        for (std::size_t k = 0; k < lanes; ++k) batch_messages[k] = messages[first + k];
        const auto digests =
            sandglass_hash_batch<lanes>(batch_messages, LanesScratch<lanes>(scratch.data(), scratch_words<lanes>));
        for (std::size_t k = 0; k < lanes; ++k) {
          EXPECT_EQ(to_hex(digests[k]), alone[first + k]) << lanes << " lanes, message " << first + k;
        }
      }
    });
  }
  EXPECT_EQ(widths, max_lanes - batch_lanes + 1) << "with_lane_count reaches every built width and no other";
}

// The default lane count by the core's second-level cache; the sizes are
// those of real cores. Four lanes hide the wait on a cache the tables miss;
// three where the cache holds three tables with one to spare; two where the
// processor does not say. Every default is a built width.
TEST(SandglassBatch, DefaultLanesFollowTheSecondLevelCache) {
  struct Case {
    std::size_t l2_bytes;
    std::size_t lanes;
  };
  constexpr std::size_t KiB = 1024;
  for (const Case& c : {Case{0, 2}, Case{256 * KiB, 4}, Case{512 * KiB, 4}, Case{1024 * KiB, 4},
                        Case{1280 * KiB, 4}, Case{1536 * KiB, 4}, Case{2048 * KiB - 1, 4}, Case{2048 * KiB, 3},
                        Case{2560 * KiB - 1, 3}, Case{2560 * KiB, 4}, Case{3072 * KiB, 4}, Case{16384 * KiB, 4}}) {
    EXPECT_EQ(lanes_for_l2(c.l2_bytes), c.lanes) << c.l2_bytes;
    EXPECT_TRUE(is_built_lane_count(lanes_for_l2(c.l2_bytes))) << c.l2_bytes;
  }
  static_assert(table_bytes == 512 * KiB);
}

// The reader against the processor's own answer in the extended CPUID leaf
// that Intel and AMD both fill (0x80000006, ECX bits 31 to 16, in KiB), read
// here apart from the C library the reader asks; off x86 the size is unknown.
TEST(SandglassBatch, CacheReaderAgreesWithCpuid) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000006, &eax, &ebx, &ecx, &edx) == 0 || (ecx >> 16) == 0) {
    GTEST_SKIP() << "this processor does not report its second-level cache in leaf 0x80000006";
  }
  EXPECT_EQ(pow::cpu::l2_cache_bytes(), std::size_t{ecx >> 16} * 1024);
#else
  EXPECT_EQ(pow::cpu::l2_cache_bytes(), 0u);
#endif
}

}  // namespace
}  // namespace velpow::tuning
