#include "grind/driver.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <optional>

#include "base/bytes.hpp"
#include "base/fault.hpp"
#include "base/output.hpp"
#include "grind/hugepage.hpp"
#include "grind/lanes.hpp"
#include "pow/legacy.hpp"
#include "pow/pow.hpp"
#include "pow/sandglass.hpp"
#include "pow/tuning.hpp"

namespace velpow::grind {
namespace {

void sleep_monotonic(std::chrono::nanoseconds duration) {
  timespec request{static_cast<time_t>(duration.count() / 1'000'000'000),
                   static_cast<long>(duration.count() % 1'000'000'000)};
  timespec remaining{};
  // A signal handler interrupting the sleep must not cut the pause short.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) request = remaining;
}

std::chrono::nanoseconds monotonic_now() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

}  // namespace

bool is_solution(const Digest& digest, const Digest& target) { return pow::below_target(digest, target); }

std::chrono::nanoseconds throttle_pause(double throttle, std::chrono::nanoseconds hashing) {
  if (!(throttle < 1.0)) return std::chrono::nanoseconds{0};
  const auto whole_seconds = hashing.count() / 1'000'000'000;
  const auto nanoseconds = hashing.count() % 1'000'000'000;
  const double elapsed_ms =
      (static_cast<double>(whole_seconds) + static_cast<double>(nanoseconds) / 1e9) * 1000.0;
  const double pause_ms = std::min(((1.0 - throttle) * elapsed_ms) / throttle, max_pause_ms);
  if (!(pause_ms >= min_pause_ms)) return std::chrono::nanoseconds{0};
  // Nearest nanosecond, ties to even (the default rounding mode); the wider
  // type keeps the product exact enough for that to be the true nearest.
  const long double seconds = pause_ms / 1000.0;
  return std::chrono::nanoseconds{static_cast<std::int64_t>(std::nearbyintl(seconds * 1e9L))};
}

void write_nonce(std::span<std::uint8_t> header, std::uint64_t nonce) {
  store_be32(&header[nonce_offset], static_cast<std::uint32_t>(nonce));
}

GrindSystem real_system() {
  return {monotonic_now, sleep_monotonic, start_control_thread};
}

std::expected<int, std::string> grind(std::vector<std::uint8_t> header, const Digest& target,
                                      std::uint64_t start, std::uint64_t end, bool continuous,
                                      double throttle, const GrindSystem& system) {
  if (header.size() != header_bytes) {
    return std::unexpected("header must be " + std::to_string(header_bytes) + " bytes, got " +
                           std::to_string(header.size()));
  }
  const auto cell = std::make_shared<ThrottleCell>(throttle);
  system.start_control(cell);

  // The nonce field lies after the height, so the hash chosen here holds for
  // every nonce of the range.
  const bool legacy = pow::is_legacy_height(pow::height_of(header));
  std::optional<pow::Argon2Memory> argon_memory;
  std::optional<hugepage::HugeBuffer> tables;
  std::uint64_t lanes = 1;
  if (legacy) {
    argon_memory.emplace(value_or_abort(pow::Argon2Memory::create()));
  } else {
    lanes = requested_lanes();
    tables.emplace(value_or_abort(hugepage::HugeBuffer::create(lanes * pow::table_words)));
  }
  // Per-batch lane headers, kept here so the batch loop never allocates.
  std::array<std::array<std::uint8_t, header_bytes>, tuning::batch_lanes> lane_headers;

  std::uint64_t hash_count = 0;
  auto last_report = system.now();
  for (std::uint64_t w = start; w < end;) {
    write_nonce(header, w);
    const auto hashing_started = system.now();
    const std::uint64_t n = std::min(end - w, lanes);
    std::array<Digest, tuning::batch_lanes> digests;
    std::size_t digest_count = 1;
    if (legacy) {
      auto result = pow::legacy_argon2id_hash(header, *argon_memory);
      if (!result) return std::unexpected("argon2 hashing failed: " + result.error());
      digests[0] = *result;
    } else if (lanes == 1) {
      pow::sandglass_hash_into(digests[0], header, tables->words());
    } else {
      // With one nonce left, both lanes hash it; only lane 0 is tested.
      for (std::size_t k = 0; k < lane_headers.size(); ++k) {
        std::copy(header.begin(), header.end(), lane_headers[k].begin());
        write_nonce(lane_headers[k], w + std::min<std::uint64_t>(k, n - 1));
      }
      digests = tuning::sandglass_hash_batch({lane_headers[0], lane_headers[1]}, tables->words());
      digest_count = digests.size();
    }
    const auto hashing = system.now() - hashing_started;
    hash_count += n;

    for (std::size_t k = 0; k < std::min<std::uint64_t>(n, digest_count); ++k) {
      if (!is_solution(digests[k], target)) continue;
      print_line(Stream::out, "SOLVED " + std::to_string(w + k) + " " + to_hex(digests[k]));
      if (!continuous) return 0;
    }

    if (const auto pause = throttle_pause(cell->load(), hashing); pause.count() > 0) system.sleep(pause);

    const auto now = system.now();
    if (now - last_report >= report_interval) {
      print_line(Stream::err, "HASHRATE " + std::to_string(hash_count));
      hash_count = 0;
      last_report = now;
    }
    w += n;
  }
  print_line(Stream::out, "EXHAUSTED");
  return 0;
}

}  // namespace velpow::grind
