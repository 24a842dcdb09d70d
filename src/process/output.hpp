#pragma once
// Checked writes to the standard streams. Every line goes to the system in one
// piece as soon as it is complete, so nothing is ever left buffered at exit.
// A write that fails (a reader that went away, a full disk) is a fault stop
// with status 101: a controlling program must never miss a line silently.
// A stream that is merely full for now (a non-blocking descriptor answering
// EAGAIN) is waited on until it takes more; that is no failure.

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace velpow {

enum class Stream { out, err };

// Writes `line` followed by a newline.
void print_line(Stream stream, std::string_view line);

// Writes `text` exactly as given.
void print_text(Stream stream, std::string_view text);

// The system calls the writing goes through; tests replace them to reach the
// answers a real descriptor gives only rarely.
struct OutputSystem {
  ssize_t (*write)(int fd, const void* data, std::size_t bytes);
  int (*poll)(pollfd* fds, nfds_t count, int timeout_ms);
};

OutputSystem real_output_system();

// print_text through `system`.
void print_text(Stream stream, std::string_view text, const OutputSystem& system);

}  // namespace velpow
