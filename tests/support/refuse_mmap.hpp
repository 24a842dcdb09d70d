#pragma once
// Makes the kernel refuse, with ENOMEM, every mmap of the given lengths in the
// calling process and whatever it executes afterwards (a seccomp filter), so
// the fallback for a refused mapping runs for real.

#include <cstdint>
#include <span>

namespace velpow::testing {

// Async-signal-safe: may be called between fork and exec. Returns false when
// the filter could not be installed.
bool refuse_mmap_of_lengths(std::span<const std::uint64_t> lengths);

}  // namespace velpow::testing
