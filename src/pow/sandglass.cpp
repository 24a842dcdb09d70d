/*
 * Hashes a message with the process's active kernel.
 */
#include "pow/sandglass.hpp"

#include "pow/kernels.hpp"

namespace velpow::pow {

void sandglass_hash_into(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> message,
                         std::span<std::uint32_t> table) {
  // Kernel settings are read once, on first use.
  active_kernel().hash(out, message, table);
}

}  // namespace velpow::pow
