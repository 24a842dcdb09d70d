#pragma once
// The hex codec of the whole program: operands come in through decode_hex,
// digests go out through to_hex.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velpow {

using Digest = std::array<std::uint8_t, 32>;

// Trims White_Space from both ends, then reads pairs of hex digits (either
// case). Fails with "hex string has odd length (N)" before looking at any
// character, or with "invalid hex char: 'c'" for the first non-digit byte.
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text);

// Two lowercase digits per byte, no prefix, no separators.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace velpow
