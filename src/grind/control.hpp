#pragma once
// The throttle control channel: a thread that reads "THROTTLE <fraction>"
// lines from standard input and stores the clamped fraction for the search to
// pick up before its next pause. One-way: it never writes or reports anything.

#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <sys/types.h>

namespace velpow::grind {

inline constexpr double min_throttle = 0.05;
inline constexpr double max_throttle = 1.0;

// First raised to 0.05, then lowered to 1.0; NaN becomes 0.05.
double clamp_throttle(double throttle);

// The share of time the search spends hashing, as the bits of a double that
// is always within [0.05, 1.0]. One plain atomic word: no other data travels
// with it, so no lock or fence is needed.
class ThrottleCell {
 public:
  explicit ThrottleCell(double throttle) : bits_(std::bit_cast<std::uint64_t>(clamp_throttle(throttle))) {}
  double load() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }
  void store(double throttle) {
    bits_.store(std::bit_cast<std::uint64_t>(clamp_throttle(throttle)), std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> bits_;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The throttle a control line asks for, unclamped; nullopt for any line that
// is not a command (not UTF-8, no exact "THROTTLE " prefix, a bad number).
// `line` is one line without its newline.
std::optional<double> parse_control_line(std::string_view line);

// The most of one line that is kept. A command is far shorter; anything
// longer is read to its end, discarded and ignored, so a writer that never
// sends a newline (a stuck program, /dev/zero) cannot grow memory without end.
inline constexpr std::size_t max_line_bytes = 4096;

// Where the control loop gets its bytes and how it waits, so it can be driven
// from something other than descriptor 0.
struct ControlInput {
  // read(2)-like: bytes read, 0 at end of input, -1 with errno set.
  std::function<ssize_t(std::span<char>)> read;
  // Called between reads that keep failing, with a delay that doubles from
  // 1 ms up to 1 s, so a broken input never spins a core.
  std::function<void(std::chrono::nanoseconds)> wait;
  // Called when a non-blocking input has nothing yet (EAGAIN): blocks until
  // it may have. False when waiting itself failed; the loop then backs off
  // as for a failing read, keeping the line in progress.
  std::function<bool()> await_input;
};

ControlInput standard_input();

// Reads lines until the end of input (or a closed descriptor) and stores
// every valid command's clamped value into `cell`. A line longer than
// max_line_bytes (its newline not counted) is no command.
void run_control_loop(ThrottleCell& cell, const ControlInput& input);

// Starts the control thread on standard input, detached. The thread keeps its
// own reference to the cell. Failure to start is a fault stop (status 101).
void start_control_thread(std::shared_ptr<ThrottleCell> cell);

}  // namespace velpow::grind
