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

// Every poll and ppoll of the calling process, and of whatever it executes,
// first waits for a supervisor to let it go on: the returned seccomp listener
// receives one notification per call (answer with continue_intercepted). So a
// test learns, without any timing, that the program has started to wait for a
// descriptor. -1 when the filter could not be installed. Async-signal-safe.
int intercept_polls();

// Takes one pending notification of `listener` (blocking until there is one)
// and lets its call go on. False when there was none to answer: the caller
// went away, or the listener has no process left.
bool continue_intercepted(int listener);

}  // namespace velpow::testing
