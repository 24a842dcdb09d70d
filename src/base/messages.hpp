#pragma once
// Every text the program writes or reports, in one table: the code formats
// them from here and the manual-page check reads the same rows, so a message
// cannot change in one place and not the other. Each "{}" is filled, in
// order, by the arguments given to format.
//
// Row: X(name, kind, "text"), one row per line. Kinds: error (reported as
// "error: {}", status 1), fault (a fault stop's message, status 101), abort
// (written before the abort), out / err (a line the program writes to
// standard output / error), usage (the usage text), control (the prefix of
// the control line it reads).

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace velpow::msg {

// clang-format off
#define VELPOW_MESSAGES(X) \
  X(odd_hex_length, error, "hex string has odd length ({})") \
  X(invalid_hex_char, error, "invalid hex char: {}") \
  X(short_header, error, "header too short for height: {} bytes") \
  X(argon2_failed, error, "argon2 hashing failed: {}") \
  X(target_length, error, "target must be 32 bytes (64 hex chars), got {} bytes") \
  X(invalid_bound, error, "invalid {}: {}") \
  X(bound_too_large, error, "{}={} exceeds 2^32") \
  X(start_after_end, error, "start ({}) > end ({})") \
  X(invalid_throttle, error, "invalid throttle: {}") \
  X(invalid_cpu, error, "invalid VESKA_CPU") \
  X(cpu_out_of_range, error, "VESKA_CPU out of range") \
  X(affinity_failed, error, "CPU {} affinity failed: {}") \
  X(header_length, error, "header must be {} bytes, got {}") \
  X(argument_not_utf8, fault, "argument {} is not valid UTF-8: {}") \
  X(printing_failed, fault, "failed printing to {}: {}") \
  X(spawn_failed, fault, "failed to spawn thread: {}") \
  X(allocation_failed, abort, "memory allocation of {} bytes failed") \
  X(digest_line, out, "{}") \
  X(solved_line, out, "SOLVED {} {}") \
  X(exhausted_line, out, "EXHAUSTED") \
  X(hashrate_line, err, "HASHRATE {}") \
  X(error_line, err, "error: {}") \
  X(unknown_subcommand, err, "unknown subcommand: {}") \
  X(usage, usage, "usage:\n  vel-pow hash <header-hex>\n  vel-pow grind <header-hex> <target-hex> <start> <end> <throttle> [continuous]\n") \
  X(throttle_command, control, "THROTTLE ")
// clang-format on

enum class Kind { error, fault, abort, out, err, usage, control };

struct Message {
  Kind kind;
  std::string_view text;
};

#define VELPOW_MESSAGE_ROW(name, kind, text) inline constexpr Message name{Kind::kind, text};
VELPOW_MESSAGES(VELPOW_MESSAGE_ROW)
#undef VELPOW_MESSAGE_ROW

// The prefix of every fault report.
inline constexpr std::string_view fault_prefix = "vel-pow: fault: ";

constexpr std::size_t placeholders(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++count;
  return count;
}

namespace detail {

// An argument as text: strings as they are, integers in decimal.
template <class T>
concept Text = std::convertible_to<const T&, std::string_view>;

template <class Sink, class T>
void put_argument(Sink& sink, const T& value) {
  if constexpr (Text<T>) {
    sink(std::string_view(value));
  } else {
    static_assert(std::is_integral_v<T>, "a message argument is text or an integer");
    std::array<char, 24> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    sink(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
  }
}

// Feeds the message's text to `sink` piece by piece, each "{}" replaced by
// the next argument. Allocates nothing itself.
template <class Sink, class... Args>
void render(Sink& sink, std::string_view text, const Args&... args) {
  if constexpr (sizeof...(Args) > 0) {
    const auto next = [&](const auto& value) {
      const std::size_t at = text.find("{}");
      sink(text.substr(0, at));
      put_argument(sink, value);
      text.remove_prefix(at + 2);
    };
    (next(args), ...);
  }
  sink(text);
}

}  // namespace detail

// The message with its placeholders filled. The count of arguments is
// checked when the program is built.
template <const Message& M, class... Args>
std::string format(const Args&... args) {
  static_assert(placeholders(M.text) == sizeof...(Args), "one argument for each {} of the message");
  std::string out;
  auto sink = [&](std::string_view piece) { out += piece; };
  detail::render(sink, M.text, args...);
  return out;
}

// The same into a fixed buffer, for code that must not allocate: cut to fit
// and always NUL-terminated. Returns the length written.
template <const Message& M, class... Args>
std::size_t format_to(std::span<char> buffer, const Args&... args) {
  static_assert(placeholders(M.text) == sizeof...(Args), "one argument for each {} of the message");
  if (buffer.empty()) return 0;
  std::size_t used = 0;
  auto sink = [&](std::string_view piece) {
    const std::size_t n = std::min(piece.size(), buffer.size() - 1 - used);
    piece.copy(buffer.data() + used, n);
    used += n;
  };
  detail::render(sink, M.text, args...);
  buffer[used] = '\0';
  return used;
}

}  // namespace velpow::msg
