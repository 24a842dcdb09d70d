#include "process/fault.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/messages.hpp"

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
  std::string report(msg::fault_prefix);
  report += message;
  report += '\n';
  write_stderr(report);
  std::fflush(stdout);
  std::_Exit(fault_exit_status);
}

void allocation_failed(std::size_t bytes) noexcept {
  // Built on the stack: the heap is what just failed.
  std::array<char, 80> line{};
  std::size_t length = msg::format_to<msg::allocation_failed>(std::span(line).first(line.size() - 1), bytes);
  line[length++] = '\n';
  write_stderr({line.data(), length});
  std::abort();
}

std::string os_error_text(int errnum) {
  std::array<char, 256> buffer{};
  // GNU strerror_r: returns the text, which may or may not live in `buffer`.
  const char* description = strerror_r(errnum, buffer.data(), buffer.size());
  return std::string(description) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace velpow
