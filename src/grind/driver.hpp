#pragma once
// The nonce search behind the grind command: writes each nonce into the
// header, hashes it by the header's height, reports solutions, its hash count
// and the end of the range as lines, and paces itself by the throttle.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "grind/control.hpp"
#include "pow/header.hpp"
#include "pow/kernels.hpp"
#include "process/output.hpp"

namespace velpow::grind {

using pow::header_bytes;
using pow::nonce_offset;
using pow::write_nonce;

inline constexpr std::chrono::seconds report_interval{1};
inline constexpr double max_pause_ms = 1000.0;
inline constexpr double min_pause_ms = 1.0;

// A digest solves when it is below the target (pow::below_target).
bool is_solution(const Digest& digest, const Digest& target);

// The pause after a batch that hashed for `hashing`: hashing / throttle of
// every period is spent hashing, so the pause is hashing * (1 - t) / t, at
// most one second; a pause under a millisecond is skipped (zero).
std::chrono::nanoseconds throttle_pause(double throttle, std::chrono::nanoseconds hashing);

// How each batch of a search from the fork height on is hashed, decided by
// the caller: one nonce per step with `kernel`, or `lanes` per step through
// the batch of that many lanes (two is the grind's own; up to
// tuning::max_lanes; any other count hashes one nonce per step).
struct BatchChoice {
  std::size_t lanes = 1;
  const pow::KernelVariant* kernel = &pow::default_kernel;
};

// Where a search's batch choice comes from: asked once by a search from the
// fork height on, after its control thread has started and before its
// scratch is taken; never by a search below the fork height, which hashes one
// nonce per step with Argon2id. The caller may so decide the choice then.
using BatchChooser = std::function<BatchChoice()>;

// The header a search works on, or "header must be 148 bytes, got N".
std::expected<pow::Header, std::string> search_header(std::span<const std::uint8_t> bytes);

// One search: the nonces [start, end) of `header` (start <= end <= 2^32,
// guaranteed by the caller) tried for a digest below `target`, paced by the
// initial `throttle` (clamped), going on after a solution when `continuous`.
struct Search {
  pow::Header header{};
  Digest target{};
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  double throttle = 1.0;
  bool continuous = false;
  BatchChooser batch = [] { return BatchChoice{}; };
};

// What the search needs from the system, replaceable so a test can drive it
// without real time passing, a thread reading the test's own input or lines
// reaching the test's own streams.
struct GrindSystem {
  std::function<std::chrono::nanoseconds()> now;         // monotonic
  std::function<void(std::chrono::nanoseconds)> sleep;   // relative, monotonic, whole
  std::function<void(std::shared_ptr<ThrottleCell>)> start_control;
  // One whole line, without its newline.
  std::function<void(Stream, std::string_view)> print_line;
};

// The process's clock, sleep, control thread on standard input, and checked
// writes to its standard streams (a failed write is a fault stop).
GrindSystem real_system();

// Runs `search` to its end: the range exhausted ("EXHAUSTED") or, not
// continuous, the first solution. Starts the control thread with the
// throttle's cell before anything is hashed.
void grind(const Search& search, const GrindSystem& system = real_system());

}  // namespace velpow::grind
