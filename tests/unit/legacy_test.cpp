#include "pow/legacy.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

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

std::string digest_hex(const Bytes& header) {
  PowScratch scratch = scratch_for_height(height_of(header)).value();
  const auto digest = pow_digest(header, scratch);
  EXPECT_TRUE(digest.has_value());
  return digest ? to_hex(*digest) : std::string();
}

// The legacy vectors are reference tags of the Debian argon2 tool.
TEST(LegacyArgon2id, MatchesAnIndependentImplementation) {
  for (const auto& v : testing::legacy_vectors()) EXPECT_EQ(digest_hex(v.message), v.digest_hex) << v.name;
}

TEST(LegacyArgon2id, ReusedOrDirtyMemoryGivesTheFreshDigest) {
  const Bytes header = header_with_height(33549, 148);
  Argon2Memory fresh = Argon2Memory::create().value();
  const auto expected = legacy_argon2id_hash(header, fresh);
  ASSERT_TRUE(expected.has_value());
  Argon2Memory dirty = Argon2Memory::create().value();
  std::memset(dirty.data(), 0xA5, argon2_memory_bytes);
  EXPECT_EQ(legacy_argon2id_hash(header, dirty), expected);
  EXPECT_EQ(legacy_argon2id_hash(header, dirty), expected);  // and again, reused
  EXPECT_NE(legacy_argon2id_hash(header_with_height(33549, 149), dirty), expected);
}

TEST(LegacyArgon2id, RefusesAPasswordOf4GiB) {
  // Address space only: the length is refused before a byte is read.
  const std::size_t length = std::size_t{1} << 32;
  void* reserved = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  Argon2Memory memory = Argon2Memory::create().value();
  const auto result =
      legacy_argon2id_hash({static_cast<const std::uint8_t*>(reserved), length}, memory);
  ::munmap(reserved, length);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "password is too long");
}

TEST(HeightRule, SelectsTheHashByBigEndianHeight) {
  EXPECT_EQ(height_of(Bytes{0x00, 0x00, 0x00, 0x01}), 1u);
  EXPECT_EQ(height_of(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00}), 0xFFFFFFFFu);
  EXPECT_TRUE(is_legacy_height(33549));
  EXPECT_FALSE(is_legacy_height(33550));
  EXPECT_TRUE(std::holds_alternative<Argon2Memory>(scratch_for_height(1).value()));
  EXPECT_TRUE(std::holds_alternative<WordTable>(scratch_for_height(0xFFFFFFFF).value()));

  // The sandglass side of the fork: the known digest of the bare fork height.
  EXPECT_EQ(digest_hex(testing::fork_header(4)), testing::known_digest("fork_height_4_bytes"));
  // Below it, the height bytes are part of the Argon2id password.
  EXPECT_NE(digest_hex(header_with_height(33549, 8)), digest_hex(header_with_height(1, 8)));
}

}  // namespace
}  // namespace velpow::pow
