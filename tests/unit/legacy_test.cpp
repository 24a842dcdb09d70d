#include "pow/legacy.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <tuple>

#include "pow/scratch.hpp"
#include "pow/pow.hpp"
#include "vectors.hpp"

namespace velpow::pow {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header_with_height(std::uint32_t height, std::size_t length) {
  Bytes header(length, 0x5A);
  header[0] = static_cast<std::uint8_t>(height >> 24);
  header[1] = static_cast<std::uint8_t>(height >> 16);
  header[2] = static_cast<std::uint8_t>(height >> 8);
  header[3] = static_cast<std::uint8_t>(height);
  return header;
}

// Scratch obtained when the height rule asks for it, counting what was asked.
struct CountingScratch {
  std::optional<pow::WordTable> table_memory;
  std::optional<pow::Argon2Memory> argon2_memory;
  int tables = 0, argon2s = 0;

  std::expected<TableSpan, memory::OutOfMemory> table() {
    ++tables;
    if (!table_memory) table_memory.emplace(pow::WordTable::create().value());
    return table_memory->words();
  }
  std::expected<Argon2Span, memory::OutOfMemory> argon2() {
    ++argon2s;
    if (!argon2_memory) argon2_memory.emplace(pow::Argon2Memory::create().value());
    return argon2_memory->blocks();
  }
};

std::string digest_hex(const Bytes& header) {
  CountingScratch scratch;
  const auto digest = pow_digest(header, scratch, default_kernel);
  EXPECT_TRUE(digest.has_value());
  return digest ? to_hex(*digest) : std::string();
}

// The legacy vectors are reference tags of the Debian argon2 tool.
TEST(LegacyArgon2id, MatchesAnIndependentImplementation) {
  for (const auto& v : testing::legacy_vectors()) EXPECT_EQ(digest_hex(v.message), v.digest_hex) << v.name;
}

TEST(LegacyArgon2id, ReusedOrDirtyMemoryGivesTheFreshDigest) {
  const Bytes header = header_with_height(33549, 148);
  pow::Argon2Memory fresh = pow::Argon2Memory::create().value();
  const auto expected = legacy_argon2id_hash(header, fresh.blocks());
  ASSERT_TRUE(expected.has_value());
  pow::Argon2Memory dirty = pow::Argon2Memory::create().value();
  std::memset(dirty.blocks().data(), 0xA5, argon2_memory_bytes);
  EXPECT_EQ(legacy_argon2id_hash(header, dirty.blocks()).value(), *expected);
  EXPECT_EQ(legacy_argon2id_hash(header, dirty.blocks()).value(), *expected);  // and again, reused
  EXPECT_NE(legacy_argon2id_hash(header_with_height(33549, 149), dirty.blocks()).value(), *expected);
}

TEST(LegacyArgon2id, RefusesAPasswordOf4GiB) {
  // Address space only: the length is refused before a byte is read.
  const std::size_t length = std::size_t{1} << 32;
  void* reserved = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  pow::Argon2Memory memory = pow::Argon2Memory::create().value();
  const auto result =
      legacy_argon2id_hash({static_cast<const std::uint8_t*>(reserved), length}, memory.blocks());
  ::munmap(reserved, length);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().reason(), "password is too long");
}

// The scratch of a caller that decides the kernel only when asked.
struct KernelCountingScratch : CountingScratch {
  int kernels = 0;
  const KernelVariant& kernel() {
    ++kernels;
    return default_kernel;
  }
};

TEST(HeightRule, SelectsTheHashByBigEndianHeight) {
  EXPECT_EQ(header_height(Bytes{0x00, 0x00, 0x00, 0x01}), 1u);
  EXPECT_EQ(header_height(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00}), 0xFFFFFFFFu);
  EXPECT_TRUE(is_legacy_height(33549));
  EXPECT_FALSE(is_legacy_height(33550));
  // Only the scratch of the chosen hash is asked for, and the kernel only
  // with the table.
  for (const auto& [height, argon2s, tables] : {std::tuple{1u, 1, 0}, std::tuple{33549u, 1, 0},
                                                std::tuple{33550u, 0, 1}, std::tuple{0xFFFFFFFFu, 0, 1}}) {
    KernelCountingScratch scratch;
    ASSERT_TRUE(pow_digest(header_with_height(height, 4), scratch).has_value());
    EXPECT_EQ(scratch.argon2s, argon2s) << height;
    EXPECT_EQ(scratch.tables, tables) << height;
    EXPECT_EQ(scratch.kernels, tables) << height;
  }

  // The sandglass side of the fork: the known digest of the bare fork height.
  EXPECT_EQ(digest_hex(testing::fork_header(4)), testing::known_digest("fork_height_4_bytes"));
  // Below it, the height bytes are part of the Argon2id password.
  EXPECT_NE(digest_hex(header_with_height(33549, 8)), digest_hex(header_with_height(1, 8)));
}

TEST(HeightRule, AHeaderWithoutItsHeightAsksForNoScratchNorKernel) {
  for (const std::size_t length : {0u, 1u, 3u}) {
    KernelCountingScratch scratch;
    const auto result = pow_digest(Bytes(length, 0), scratch);
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<ShortHeader>(result.error()));
    EXPECT_EQ(std::get<ShortHeader>(result.error()).length, length);
    EXPECT_EQ(scratch.argon2s + scratch.tables + scratch.kernels, 0);
  }
}

}  // namespace
}  // namespace velpow::pow
