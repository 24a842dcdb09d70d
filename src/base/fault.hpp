#pragma once
// The ends of the process that are not ordinary errors. Errors of user input
// travel as message values up to the command line; these are for the few
// situations that no caller can handle: a broken internal precondition, a
// failed write of a result line, memory that cannot be had.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

using RawBlock = std::unique_ptr<std::byte, FreeDeleter>;

// Memory that could not be had, as a value: the hash core returns it so that
// each front end applies its own policy (the program aborts with the size, the
// library returns a status to its host).
struct OutOfMemory {
  std::size_t bytes;
};

// Zero-filled memory of `bytes` bytes aligned to `alignment` (a power of two;
// at least pointer alignment is always given). For the few raw blocks that
// are not C++ objects.
std::expected<RawBlock, OutOfMemory> try_allocate_zeroed(std::size_t bytes, std::size_t alignment);

// The program's policy for memory that cannot be had: the value, or
// allocation_failed with the size that was asked for.
template <class T>
T value_or_abort(std::expected<T, OutOfMemory>&& result) {
  if (!result) allocation_failed(result.error().bytes);
  return std::move(*result);
}

}  // namespace velpow
