#pragma once
// System calls that the kernel refuses for real, through a seccomp filter on
// the calling process and whatever it executes afterwards, so that the
// program's handling of a refusal runs as it would in the field.

#include <cstdint>
#include <span>

namespace velpow::testing {

// Every mmap of one of these lengths fails with ENOMEM. Async-signal-safe: may
// be called between fork and exec. False when the filter could not be installed.
bool refuse_mmap_of_lengths(std::span<const std::uint64_t> lengths);

// Every attempt to start a thread (clone3, clone) fails with EAGAIN, as when
// the process limit is reached. Same conditions as above.
bool refuse_thread_creation();

}  // namespace velpow::testing
