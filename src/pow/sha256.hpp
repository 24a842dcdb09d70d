#pragma once
// SHA-256 through libcrypto, which picks the SHA extensions where the
// processor has them.

#include <cstdint>
#include <span>

#include "base/hex.hpp"

namespace velpow::pow {

// The standard digest of `data`. Allocates nothing, cannot fail, and is safe
// from any thread.
Digest sha256(std::span<const std::uint8_t> data);

}  // namespace velpow::pow
