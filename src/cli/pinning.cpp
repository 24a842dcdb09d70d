/*
 * Turns the variable's text into an optional index, the index into a byte mask and the mask into a
 * sched_setaffinity call, with a bad value or a refused call returned as a message.
 */
#include "cli/pinning.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/messages.hpp"
#include "base/text.hpp"
#include "cli/environment.hpp"
#include "process/fault.hpp"

namespace velpow::cli {

std::expected<std::optional<std::uint64_t>, std::string> requested_cpu(std::optional<std::string_view> value) {
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  const auto index = text::parse_unsigned(*value);
  if (!index) return std::unexpected(msg::format<msg::invalid_cpu>());
  if (*index >= cpu_index_limit) return std::unexpected(msg::format<msg::cpu_out_of_range>());
  return index;
}

std::vector<std::uint8_t> cpu_mask(std::uint64_t index) {
  // Index 1027 gives 129 bytes and sets bit 3 of the last one, value 8; index 3 keeps the 128-byte
  // minimum.
  std::vector<std::uint8_t> mask(std::max<std::size_t>(min_cpu_mask_bytes, index / 8 + 1), 0);
  mask[index / 8] = static_cast<std::uint8_t>(1u << (index % 8));
  return mask;
}

std::expected<void, std::string> pin_requested_cpu() {
  const auto index = requested_cpu(environment_value(veska_cpu));
  // The outer level carries a bad value's error, the inner one whether a CPU was asked for at all;
  // both must be settled before the double dereference.
  if (!index) return std::unexpected(index.error());
  if (!index->has_value()) return {};
  const std::vector<std::uint8_t> mask = cpu_mask(**index);
  // The call wants a cpu_set_t; copying the bytes into one with the room and
  // alignment of that type keeps the byte layout above intact.
  std::vector<cpu_set_t> set((mask.size() + sizeof(cpu_set_t) - 1) / sizeof(cpu_set_t));
  std::memcpy(set.data(), mask.data(), mask.size());
  if (::sched_setaffinity(0, mask.size(), set.data()) != 0) {
    return std::unexpected(msg::format<msg::affinity_failed>(**index, os_error_text(errno)));
  }
  return {};
}

}  // namespace velpow::cli
