#pragma once
// The ends of the process that are not ordinary errors. Errors of user input
// travel as message values up to the command line; these are for the few
// situations that no caller can handle: a failed write of a result line, a
// thread that cannot start, memory that cannot be had. Only the program
// links this: the library reports every failure as a status.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "memory/raw.hpp"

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

// "<description> (os error N)", the description from the C library.
std::string os_error_text(int errnum);

// The program's policy for memory that cannot be had: the value, or
// allocation_failed with the size that was asked for.
template <class T>
T value_or_abort(std::expected<T, memory::OutOfMemory>&& result) {
  if (!result) allocation_failed(result.error().bytes);
  return std::move(*result);
}

}  // namespace velpow
