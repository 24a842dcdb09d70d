#pragma once
// The ends of the process that are not ordinary errors. Errors of user input
// travel as message values up to the command line; these are for the few
// situations that no caller can handle: a broken internal precondition, a
// failed write of a result line, memory that cannot be had.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace velpow {

// Exit status of every fault stop.
inline constexpr int fault_exit_status = 101;

// Writes a fault report carrying `message` to standard error and ends the
// process with status 101 at once, without running static destructors (a
// detached thread may still be blocked in a read).
[[noreturn]] void fault_stop(std::string_view message);

// Writes "memory allocation of N bytes failed" to standard error and aborts.
// Allocates nothing itself.
[[noreturn]] void allocation_failed(std::size_t bytes) noexcept;

// An internal precondition `left == right` that does not hold: a fault stop
// whose report shows both values.
[[noreturn]] void equality_assertion_failed(std::string_view what, std::uint64_t left,
                                            std::uint64_t right);

// "<description> (os error N)", the description from the C library.
std::string os_error_text(int errnum);

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// Zero-filled memory of `bytes` bytes aligned to `alignment` (a power of two;
// at least pointer alignment is always given); aborts through allocation_failed when the
// memory cannot be had. For the few raw blocks that are not C++ objects.
std::unique_ptr<std::byte, FreeDeleter> allocate_zeroed(std::size_t bytes, std::size_t alignment);

}  // namespace velpow
