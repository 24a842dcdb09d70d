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
#include <vector>

#include "base/hex.hpp"
#include "grind/control.hpp"
#include "pow/header.hpp"
#include "pow/kernels.hpp"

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

// How a search from the fork height on hashes, decided by the caller: one
// nonce per step with `kernel`, or `lanes` per step through the batch of that
// many lanes (two is the grind's own; up to tuning::max_lanes; any other
// count hashes one nonce per step). A search below the fork height uses
// neither.
struct SearchTuning {
  std::size_t lanes = 1;
  const pow::KernelVariant* kernel = &pow::default_kernel;
};

// Whether a search of `header` would hash with the sandglass hash and so use
// its tuning: a header of the search's length, at or above the fork height.
bool uses_tuning(std::span<const std::uint8_t> header);

// What the search needs from the system, replaceable so a test can drive it
// without real time passing or a thread reading the test's own input.
struct GrindSystem {
  std::function<std::chrono::nanoseconds()> now;         // monotonic
  std::function<void(std::chrono::nanoseconds)> sleep;   // relative, monotonic, whole
  std::function<void(std::shared_ptr<ThrottleCell>)> start_control;
};

GrindSystem real_system();

// Searches [start, end) (start <= end <= 2^32, guaranteed by the caller) for
// nonces whose digest is below `target`. Returns exit status 0 when the range
// is exhausted or, not continuous, after the first solution; or an error
// message: "header must be 148 bytes, got N", "argon2 hashing failed: ...".
std::expected<int, std::string> grind(std::span<const std::uint8_t> header, const Digest& target,
                                      std::uint64_t start, std::uint64_t end, bool continuous, double throttle,
                                      const SearchTuning& tuning, const GrindSystem& system = real_system());

}  // namespace velpow::grind
