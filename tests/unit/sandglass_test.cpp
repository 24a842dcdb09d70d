/*
 * Checks the hash as a whole against known digests and then phase by phase. The message gives a
 * seed, the seed words fill the table, the last word filled starts the walk, and the final digest
 * is made from the seed digest, that word and the walked accumulators. The caller owns the table
 * and may pass it again as it was left. The remaining tests cover SHA-256, failed libcrypto
 * allocations and the table length fixed in the type.
 */
#include "pow/sandglass.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <type_traits>
#include <vector>

#include "cli/crypto_alloc.hpp"
#include "pow/kernels.hpp"
#include "pow/sandglass_phases.hpp"
#include "vectors.hpp"

namespace velpow::pow {
namespace {

using testing::fork_header;
using testing::sandglass_vectors;

// Names the default kernel outright, so no environment setting can choose another for these tests.
Digest hash(std::span<const std::uint8_t> message, TableSpan table) {
  Digest out{};
  sandglass_hash_into(out, message, table, default_kernel);
  return out;
}

TEST(Lowbias32, MixesAsSpecified) {
  // Zero stays zero because shifts, xors and multiplications all map it to itself.
  static_assert(lowbias32(0) == 0);
  // Recomputed step by step from the mixer's definition.
  std::uint32_t x = 0x12345678;
  x ^= x >> 16, x *= 0x7FEB352Du, x ^= x >> 15, x *= 0x846CA68Bu, x ^= x >> 16;
  EXPECT_EQ(lowbias32(0x12345678), x);
}

TEST(Sandglass, KnownDigests) {
  // One table serves the whole list, so each digest after the first is computed over what the
  // previous one left.
  testing::Table table;
  for (const auto& v : sandglass_vectors()) {
    EXPECT_EQ(to_hex(hash(v.message, table)), v.digest_hex) << v.name;
  }
}

// Every phase of the fork-height message, so a divergence says where it starts.
TEST(Sandglass, IntermediateValuesOfTheForkHeightMessage) {
  const auto message = fork_header(4);
  testing::Table table;

  const phases::Seed seed = phases::seed(message);
  EXPECT_EQ(to_hex(seed.digest), "c01665ed9ab8c29bc09ed2c015b59e07893be5512f14503d01659a7d52e76c74");
  // The words are the digest read big-endian: its first bytes c0 16 65 ed give 0xc01665ed.
  EXPECT_EQ(seed.words[0], 0xc01665edu);
  EXPECT_EQ(seed.words[7], 0x52e76c74u);

  const std::uint32_t last_fill_word = phases::fill(table.data(), seed.words);
  EXPECT_EQ(table[0], 0xdeaf1085u);
  EXPECT_EQ(table[1], 0x41fa2253u);
  EXPECT_EQ(last_fill_word, 0xc7e9ee92u);
  EXPECT_EQ(table[index_mask], last_fill_word);

  phases::WalkStart state = phases::walk_start(last_fill_word);
  // These are the values before masking; the state keeps only the bits under index_mask.
  const std::uint32_t start_values[] = {0xd88aba9b, 0x52f35c82, 0xa9ca045a, 0x90ce46ba};
  const std::uint32_t before_round_0[] = {0xa1ac6bc3, 0xfcd5de89, 0x90546e26, 0x1329fda0};
  for (std::size_t j = 0; j < accumulators; ++j) {
    EXPECT_EQ(state.acc[j], before_round_0[j]) << j;
    EXPECT_EQ(state.index[j], start_values[j] & index_mask) << j;
  }

  // The walk updates the state in place, so the values before round 0 have to be checked above
  // this call.
  kernel_detail::walk_plain<Prefetch::none>(table.data(), state);
  const std::uint32_t after_last_round[] = {0xd3e194fb, 0xa5f16826, 0x4cc3339c, 0x9669155f};
  for (std::size_t j = 0; j < accumulators; ++j) EXPECT_EQ(state.acc[j], after_last_round[j]) << j;

  EXPECT_EQ(to_hex(phases::finish(seed.digest, last_fill_word, state.acc)),
            testing::known_digest("fork_height_4_bytes"));
}

TEST(Sandglass, DigestIgnoresWhatTheTableHeldBefore) {
  const auto message = fork_header(148, 7);
  testing::Table zeroed;
  testing::Table garbage;
  // The multiplier is odd, so different indexes give different words modulo 2^32 and the table is
  // far from zeroed.
  for (std::size_t i = 0; i < table_words; ++i) garbage[i] = static_cast<std::uint32_t>(i * 2654435761u);
  const Digest fresh = hash(message, zeroed);
  EXPECT_EQ(hash(message, garbage), fresh);
  EXPECT_EQ(hash(message, zeroed), fresh);  // reused after a full walk
}

TEST(Sha256, StandardDigestAcrossBlockBoundaries) {
  const std::string abc = "abc";
  EXPECT_EQ(to_hex(sha256({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes, the 0x80 marker and the 8-byte length make 65, one more than a block holds.
  const std::vector<std::uint8_t> a56(56, 'a');  // padding spills into a second block
  EXPECT_EQ(to_hex(sha256(a56)), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
}

TEST(Sha256DeathTest, LibcryptoAllocationFailureAbortsWithItsSize) {
#ifdef VELPOW_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator stops an impossible request before it can fail";
#endif
  // Each body runs in its own child process, so the routing has to be installed again in the
  // second one. The first request is 2^62 bytes, the number in the message.
  EXPECT_DEATH(
      {
        cli::route_libcrypto_allocations();
        (void)CRYPTO_malloc(std::size_t{1} << 62, __FILE__, __LINE__);
      },
      "memory allocation of 4611686018427387904 bytes failed");
  // Growing a block that libcrypto holds fails the same way.
  EXPECT_DEATH(
      {
        cli::route_libcrypto_allocations();
        void* block = CRYPTO_malloc(16, __FILE__, __LINE__);
        (void)CRYPTO_realloc(block, std::size_t{1} << 61, __FILE__, __LINE__);
      },
      "memory allocation of 2305843009213693952 bytes failed");
}

// A table of another length cannot reach a kernel at all: the length is part
// of the type, so no run-time check (and no stop of the process) is needed.
TEST(Sandglass, OnlyATableOfExactlyTheTableLengthCanBeHashedIn) {
  // A span of run-time length can still be converted explicitly, so this rules out only the
  // implicit conversion. The two fixed lengths below cannot be converted even explicitly.
  static_assert(!std::is_convertible_v<std::span<std::uint32_t>, TableSpan>);
  static_assert(!std::is_constructible_v<TableSpan, std::span<std::uint32_t, table_words - 1>>);
  static_assert(!std::is_constructible_v<TableSpan, std::span<std::uint32_t, table_words + 1>>);
  // Passing an argument needs the implicit conversion, so a kernel cannot be called with a span of
  // run-time length.
  static_assert(!std::is_invocable_v<KernelFn, std::span<std::uint8_t, 32>, std::span<const std::uint8_t>,
                                     std::span<std::uint32_t>>);
}

}  // namespace
}  // namespace velpow::pow
