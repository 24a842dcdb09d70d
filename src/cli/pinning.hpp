#pragma once
// Pinning the grind to the one CPU named by VESKA_CPU, done while the process
// still has a single thread so that the control thread inherits it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velpow::cli {

inline constexpr std::uint64_t cpu_index_limit = 65536;
inline constexpr std::size_t min_cpu_mask_bytes = 128;

// The CPU index a VESKA_CPU value asks for: nullopt when the variable is unset
// (`value` nullopt) or not valid UTF-8, which both mean "do not pin"; otherwise
// untrimmed unsigned decimal text below 65536, or "invalid VESKA_CPU" /
// "VESKA_CPU out of range".
std::expected<std::optional<std::uint64_t>, std::string> requested_cpu(std::optional<std::string_view> value);

// The Linux CPU set with only `index` set: max(128, index / 8 + 1) bytes, bit
// index % 8 of byte index / 8.
std::vector<std::uint8_t> cpu_mask(std::uint64_t index);

// Reads VESKA_CPU and pins the calling thread to that CPU. Success when the
// variable asks for nothing; otherwise the message for the command to report,
// e.g. "CPU 96 affinity failed: Invalid argument (os error 22)".
std::expected<void, std::string> pin_requested_cpu();

}  // namespace velpow::cli
