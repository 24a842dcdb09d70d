/*
 * Sends text straight to standard output or standard error through write, with no stdio buffer
 * between. The short forms of print_text and print_line end in the overload taking an
 * OutputSystem, which loops until the whole text is taken. An interrupted call is repeated and a
 * full descriptor is waited on with poll; other failures end the process through printing_failed,
 * so a return means all bytes were accepted.
 */
#include "process/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/messages.hpp"
#include "process/fault.hpp"

namespace velpow {
namespace {

[[noreturn]] void printing_failed(Stream stream, const std::string& reason) {
  fault_stop(msg::format<msg::printing_failed>(stream == Stream::out ? "stdout" : "stderr", reason));
}

// Until `fd` takes more bytes; a wait that fails is a failed write.
void await_writable(int fd, Stream stream, const OutputSystem& system) {
  pollfd target{fd, POLLOUT, 0};
  while (system.poll(&target, 1, -1) < 0) {
    if (errno != EINTR) printing_failed(stream, os_error_text(errno));
  }
}

}  // namespace

OutputSystem real_output_system() {
  return {::write, ::poll};
}

void print_text(Stream stream, std::string_view text, const OutputSystem& system) {
  const int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    const ssize_t n = system.write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      await_writable(fd, stream, system);
      continue;
    }
    if (n < 0) printing_failed(stream, os_error_text(errno));
    // Taking nothing of a non-empty text would repeat for ever.
    if (n == 0) printing_failed(stream, "the system took none of " + std::to_string(text.size()) + " bytes");
    // write may take only part: 30 of 100 bytes leaves 70 for the next turn.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void print_text(Stream stream, std::string_view text) {
  print_text(stream, text, real_output_system());
}

void print_line(Stream stream, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole += line;
  whole += '\n';
  print_text(stream, whole);
}

}  // namespace velpow
