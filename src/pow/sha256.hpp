#pragma once
// SHA-256 through libcrypto, which picks the SHA extensions where the
// processor has them.

#include <cstdint>
#include <span>

#include "base/hex.hpp"

namespace velpow::pow {

// The standard digest of `data`. The algorithm is fetched once per process and
// each thread keeps one context, so a call neither allocates nor looks up.
Digest sha256(std::span<const std::uint8_t> data);

}  // namespace velpow::pow
