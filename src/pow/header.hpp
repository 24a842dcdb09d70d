#pragma once
// The block header as the proof of work reads it: the height in bytes 0 to 3
// chooses the hash, and a search rewrites the nonce in bytes 112 to 115.
// Both fields are big-endian. Every byte of a header is hashed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace velpow::pow {

// Below this height the digest is the legacy Argon2id hash, from it on the
// sandglass hash.
inline constexpr std::uint32_t fork_height = 33550;
inline constexpr std::size_t height_bytes = 4;

// The header a search works on: exactly this long, its nonce field after the
// height so that every nonce of a search takes the hash chosen for the first.
inline constexpr std::size_t header_bytes = 148;
inline constexpr std::size_t nonce_offset = 112;
inline constexpr std::size_t nonce_bytes = 4;
static_assert(nonce_offset >= height_bytes && nonce_offset + nonce_bytes <= header_bytes);

using Header = std::array<std::uint8_t, header_bytes>;

constexpr bool is_legacy_height(std::uint32_t height) { return height < fork_height; }

// Bytes 0 to 3, big-endian.
inline std::uint32_t height_of(std::span<const std::uint8_t, height_bytes> first_bytes) {
  return load_be32(first_bytes.data());
}

// The low 32 bits of `nonce`, big-endian, into the nonce field.
inline void write_nonce(std::span<std::uint8_t, header_bytes> header, std::uint64_t nonce) {
  store_be32(&header[nonce_offset], static_cast<std::uint32_t>(nonce));
}

}  // namespace velpow::pow
