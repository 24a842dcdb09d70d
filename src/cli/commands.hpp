#pragma once
// The command line: dispatch on the command word and the commands themselves.
// This is the only layer that turns an error message into output and an exit
// status.

#include <span>
#include <string_view>

namespace velpow::cli {

inline constexpr int exit_success = 0;
inline constexpr int exit_error = 1;
inline constexpr int exit_usage = 2;

// Writes "error: {message}" to standard error and exits with status 1.
[[noreturn]] void fail(std::string_view message);

// Runs the program on its whole argument list (element 0 is the program path,
// never used), all of it already checked to be UTF-8. Returns the exit status,
// or ends the process itself through fail or a fault stop.
int run(std::span<const std::string_view> args);

}  // namespace velpow::cli
