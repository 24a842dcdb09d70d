#include "pow/sandglass.hpp"

#include "pow/sandglass_kernel.hpp"

namespace velpow::pow {

void sandglass_hash_into(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> message,
                         std::span<std::uint32_t> table) {
  sandglass_hash_kernel<Prefetch::t0, false>(out, message, table);
}

}  // namespace velpow::pow
