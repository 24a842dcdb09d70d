#pragma once
// Decoding of the grind command's numeric and flag operands. Each routine
// yields its value or a complete error message; none prints or keeps state.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velpow::cli {

// 2^32: the exclusive end that lets a search reach nonce 0xFFFFFFFF.
inline constexpr std::uint64_t bound_limit = std::uint64_t{1} << 32;

// A nonce bound: trimmed unsigned decimal text no larger than 2^32. `name` is
// "start" or "end" and appears in the messages "invalid {name}: \"...\"" and
// "{name}={value} exceeds 2^32".
std::expected<std::uint64_t, std::string> parse_bound(std::string_view text, std::string_view name);

// The throttle: trimmed float text, returned unclamped (infinities and NaN
// included); the driver limits it. The message quotes the untrimmed operand.
std::expected<double, std::string> parse_throttle(std::string_view text);

// True for a trimmed "1" or a case-insensitive "true"; everything else is
// false, without a message.
bool parse_continuous(std::string_view text);

}  // namespace velpow::cli
