#pragma once
// The legacy proof of work, below the fork height: Argon2id (RFC 9106) over the
// whole header with fixed parameters and a fixed salt, computed by libargon2
// in working memory that the caller owns and may reuse for every nonce.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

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

// The working memory of one computation: its size is part of the type.
using Argon2Span = std::span<std::byte, argon2_memory_bytes>;

// A failure that libargon2 reported, with its text held here, so that
// reporting it needs no memory.
class Argon2Failure {
 public:
  explicit Argon2Failure(int code);
  // libargon2's text with its first letter in lower case, as every message
  // of this program, e.g. "password is too long".
  std::string_view reason() const { return {text_.data(), size_}; }

 private:
  std::array<char, 96> text_{};
  std::size_t size_ = 0;
};

// The 32-byte Argon2id tag of `header`, computed in `memory`. With the fixed
// parameters the only reachable failure is a header of 2^32 bytes or more:
// "password is too long".
std::expected<Digest, Argon2Failure> legacy_argon2id_hash(std::span<const std::uint8_t> header, Argon2Span memory);

}  // namespace velpow::pow
