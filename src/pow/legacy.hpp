#pragma once
// The legacy proof of work, below the fork height: Argon2id (RFC 9106) over the
// whole header with fixed parameters and a fixed salt, computed by libargon2
// in working memory that the caller owns and may reuse for every nonce.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/fault.hpp"
#include "base/hex.hpp"

namespace velpow::pow {

inline constexpr std::uint32_t argon2_memory_blocks = 32768;  // m = 32768 KiB
inline constexpr std::size_t argon2_block_bytes = 1024;
inline constexpr std::size_t argon2_memory_bytes = argon2_memory_blocks * argon2_block_bytes;
inline constexpr std::size_t argon2_memory_alignment = 64;
inline constexpr std::uint32_t argon2_passes = 1;
inline constexpr std::uint32_t argon2_lanes = 1;
inline constexpr std::uint32_t argon2_version = 0x13;
inline constexpr std::string_view legacy_salt = "quillstar-work-r7q";

static_assert(argon2_memory_bytes == 33554432);
static_assert(legacy_salt.size() == 18);

// 32 MiB of Argon2 blocks, 64-byte aligned, zero-filled once when obtained.
// Its content between computations never matters: one pass writes every block
// before reading it.
class Argon2Memory {
 public:
  // Fails with the size when the memory cannot be had.
  static std::expected<Argon2Memory, OutOfMemory> create() {
    auto block = try_allocate_zeroed(argon2_memory_bytes, argon2_memory_alignment);
    if (!block) return std::unexpected(block.error());
    return Argon2Memory(std::move(*block));
  }
  std::byte* data() { return block_.get(); }

 private:
  explicit Argon2Memory(RawBlock block) : block_(std::move(block)) {}
  RawBlock block_;
};

// The 32-byte Argon2id tag of `header`, or the library's error text (first
// letter in lower case, as every message of this program). With the fixed
// parameters the only reachable failure is a header of 2^32 bytes or more:
// "password is too long".
std::expected<Digest, std::string> legacy_argon2id_hash(std::span<const std::uint8_t> header,
                                                        Argon2Memory& memory);

}  // namespace velpow::pow
