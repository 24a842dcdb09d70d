#pragma once
// Checked writes to the standard streams. Every line goes to the system in one
// piece as soon as it is complete, so nothing is ever left buffered at exit.
// A write that fails (a reader that went away, a full disk) is a fault stop
// with status 101: a controlling program must never miss a line silently.

#include <string_view>

namespace velpow {

enum class Stream { out, err };

// Writes `line` followed by a newline.
void print_line(Stream stream, std::string_view line);

// Writes `text` exactly as given.
void print_text(Stream stream, std::string_view text);

}  // namespace velpow
