// The throttle control channel: parse_control_line, and the control loop
// reading a byte stream in pieces. Properties:
// - parse_control_line agrees with an independent reading of the control
//   line grammar (valid UTF-8, trimmed, exact "THROTTLE " prefix, trimmed
//   float text, correctly rounded);
// - the loop, fed the input in pieces of varying size with interrupted reads
//   and read errors in between, stores after every line exactly the clamped
//   value of the last command so far: the cell is compared with a model of
//   the line splitting (newline, one carriage return before it, a last line
//   without newline, a line over the kept length ignored, a read error
//   dropping the line in progress, a would-block read keeping it) at every
//   read and at the end.
//
// Input: byte 0 seeds the choice of piece sizes and failed reads; the rest
// is standard input.

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "grind/control.hpp"
#include "support.hpp"

namespace {

std::optional<double> expected_command(std::string_view line) {
  if (!fuzz::utf8_valid(line)) return std::nullopt;
  const std::string_view trimmed = fuzz::trim(line);
  constexpr std::string_view command = "THROTTLE ";
  if (!trimmed.starts_with(command)) return std::nullopt;
  const std::string_view value = fuzz::trim(trimmed.substr(command.size()));
  if (!fuzz::float_text(value)) return std::nullopt;
  return fuzz::float_value(value);
}

double expected_clamp(double throttle) {
  if (std::isnan(throttle) || throttle < 0.05) return 0.05;
  return throttle > 1.0 ? 1.0 : throttle;
}

// What the channel should have done with the bytes it was given so far.
struct Model {
  std::string line;
  double throttle;

  // `overlong`: the line held more than the channel keeps, carriage return
  // included; it is ignored whatever it says.
  void finish_line(bool overlong) {
    if (overlong) {
      line.clear();
      return;
    }
    const auto parsed = velpow::grind::parse_control_line(line);
    const auto expected = expected_command(line);
    FUZZ_CHECK(parsed.has_value() == expected.has_value());
    if (expected) {
      FUZZ_CHECK(fuzz::same_double(*parsed, *expected));
      throttle = expected_clamp(*expected);
    }
    line.clear();
  }

  void feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (c != '\n') {
        line += c;
        continue;
      }
      const bool overlong = line.size() > velpow::grind::max_line_bytes;
      if (line.ends_with('\r')) line.pop_back();
      finish_line(overlong);
    }
  }
};

// A small generator for the piece sizes, so the stream itself stays free.
struct Choices {
  std::uint32_t state;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Choices choices{0x9E3779B9u ^ (std::uint32_t{data[0]} * 0x01010101u)};
  std::string_view stream = fuzz::as_text(data + 1, size - 1);

  constexpr double initial = 0.5;
  velpow::grind::ThrottleCell cell(initial);
  Model model{{}, initial};
  const bool closed_at_end = (data[0] & 1) != 0;

  const velpow::grind::ControlInput input{
      [&](std::span<char> buffer) -> ssize_t {
        FUZZ_CHECK(same_bits(cell.load(), model.throttle));
        if (stream.empty()) {
          if (!closed_at_end) return 0;
          errno = EBADF;
          return -1;
        }
        const std::uint32_t r = choices.next();
        if (r % 16 == 0) {
          errno = EINTR;
          return -1;
        }
        if (r % 16 == 1) {
          model.line.clear();
          errno = EIO;
          return -1;
        }
        if (r % 16 == 3) {  // a non-blocking input with nothing yet keeps the line
          errno = EAGAIN;
          return -1;
        }
        std::size_t piece = 1 + (r >> 4) % 48;
        if (r % 16 == 2) piece = buffer.size();
        piece = std::min({piece, buffer.size(), stream.size()});
        stream.copy(buffer.data(), piece);
        model.feed(stream.substr(0, piece));
        stream.remove_prefix(piece);
        return static_cast<ssize_t>(piece);
      },
      [](std::chrono::nanoseconds) {},
      [] { return true; },
  };
  velpow::grind::run_control_loop(cell, input);
  if (!model.line.empty()) model.finish_line(model.line.size() > velpow::grind::max_line_bytes);
  FUZZ_CHECK(same_bits(cell.load(), model.throttle));
  return 0;
}
