#include "base/fault.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace velpow {
namespace {

// Best effort: a report that cannot be written has nowhere else to go. A
// non-blocking standard error that is full for now is waited on, not given up.
void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd target{STDERR_FILENO, POLLOUT, 0};
      if (::poll(&target, 1, -1) >= 0 || errno == EINTR) continue;
      return;
    }
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void fault_stop(std::string_view message) {
  std::string report = "vel-pow: fault: ";
  report += message;
  report += '\n';
  write_stderr(report);
  std::fflush(stdout);
  std::_Exit(fault_exit_status);
}

void allocation_failed(std::size_t bytes) noexcept {
  // Built on the stack: the heap is what just failed.
  std::array<char, 80> line{};
  constexpr std::string_view head = "memory allocation of ";
  constexpr std::string_view tail = " bytes failed\n";
  char* p = std::copy(head.begin(), head.end(), line.data());
  p = std::to_chars(p, line.data() + line.size() - tail.size(), bytes).ptr;
  p = std::copy(tail.begin(), tail.end(), p);
  write_stderr({line.data(), static_cast<std::size_t>(p - line.data())});
  std::abort();
}

void equality_assertion_failed(std::string_view what, std::uint64_t left, std::uint64_t right) {
  fault_stop("assertion `left == right` failed: " + std::string(what) +
             "\n  left: " + std::to_string(left) + "\n right: " + std::to_string(right));
}

std::string os_error_text(int errnum) {
  std::array<char, 256> buffer{};
  // GNU strerror_r: returns the text, which may or may not live in `buffer`.
  const char* description = strerror_r(errnum, buffer.data(), buffer.size());
  return std::string(description) + " (os error " + std::to_string(errnum) + ")";
}

std::expected<RawBlock, OutOfMemory> try_allocate_zeroed(std::size_t bytes, std::size_t alignment) {
  void* p = nullptr;
  // posix_memalign refuses alignments below that of a pointer.
  alignment = std::max(alignment, sizeof(void*));
  if (::posix_memalign(&p, alignment, bytes == 0 ? 1 : bytes) != 0 || p == nullptr) {
    return std::unexpected(OutOfMemory{bytes});
  }
  std::memset(p, 0, bytes);
  return RawBlock(static_cast<std::byte*>(p));
}

}  // namespace velpow
