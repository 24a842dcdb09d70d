/*
 * Writes straight to the standard descriptors, looping until the system has taken every byte;
 * print_line joins text and newline first, then hands them to print_text.
 */
#include "base/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fault.hpp"

namespace velpow {

void print_text(Stream stream, std::string_view text) {
  const int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fault_stop(std::string("failed printing to ") + (stream == Stream::out ? "stdout" : "stderr") +
                 ": " + os_error_text(errno));
    }
    // A write may take only part: if 4 of 10 bytes went out, the loop sends the other 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void print_line(Stream stream, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole += line;
  whole += '\n';
  print_text(stream, whole);
}

}  // namespace velpow
