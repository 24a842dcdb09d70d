#include "grind/driver.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include "base/messages.hpp"
#include "memory/hugepage.hpp"
#include "pow/scratch.hpp"
#include "pow/legacy.hpp"
#include "pow/pow.hpp"
#include "pow/tuning.hpp"
#include "process/fault.hpp"
#include "process/output.hpp"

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

// The digests of one batch: lane k holds nonce w + k's.
using LaneDigests = std::array<Digest, tuning::max_lanes>;

// The ways a search hashes (Argon2id, one lane, a batch of each width), one
// chosen before its loop. Each hashes the batch of `n` nonces from w (the
// header already carries w) into the first `lanes` digests; none can fail.

class LegacyHasher {
 public:
  static constexpr std::uint64_t lanes = 1;
  explicit LegacyHasher(pow::Argon2Memory memory) : memory_(std::move(memory)) {}
  void hash(const pow::Header& header, std::uint64_t, std::uint64_t, LaneDigests& out) {
    auto digest = pow::legacy_argon2id_hash(header, memory_.blocks());
    // libargon2 refuses only a header of 2^32 bytes or more, or memory other
    // than the lent buffer of the fixed size: never this header in this
    // memory. Should it refuse all the same, no digest may be made up.
    if (!digest) fault_stop(msg::format<msg::argon2_failed>(digest.error().reason()));
    out[0] = *digest;
  }

 private:
  pow::Argon2Memory memory_;
};

class OneLaneHasher {
 public:
  static constexpr std::uint64_t lanes = 1;
  OneLaneHasher(const pow::KernelVariant& kernel, hugepage::HugeWords<pow::table_words> table)
      : kernel_(kernel), table_(std::move(table)) {}
  void hash(const pow::Header& header, std::uint64_t, std::uint64_t, LaneDigests& out) {
    pow::sandglass_hash_into(out[0], header, table_.words(), kernel_);
  }

 private:
  const pow::KernelVariant& kernel_;
  hugepage::HugeWords<pow::table_words> table_;
};

template <std::size_t N>
class LaneHasher {
 public:
  static constexpr std::uint64_t lanes = N;
  explicit LaneHasher(hugepage::HugeWords<tuning::scratch_words<N>> tables) : tables_(std::move(tables)) {}
  void hash(const pow::Header& header, std::uint64_t w, std::uint64_t n, LaneDigests& out) {
    // With fewer nonces left than lanes, the spare lanes hash the last one
    // again; only the first n are tested.
    tuning::LaneMessages<N> messages;
    for (std::size_t k = 0; k < N; ++k) {
      lane_headers_[k] = header;
      pow::write_nonce(lane_headers_[k], w + std::min<std::uint64_t>(k, n - 1));
      messages[k] = lane_headers_[k];
    }
    const auto digests = tuning::sandglass_hash_batch<N>(messages, tables_.words());
    std::copy(digests.begin(), digests.end(), out.begin());
  }

 private:
  hugepage::HugeWords<tuning::scratch_words<N>> tables_;
  // Kept here so the batch loop never allocates.
  std::array<pow::Header, N> lane_headers_{};
};

template <class Hasher>
void run(Hasher& hasher, const Search& search, const ThrottleCell& cell, const GrindSystem& system) {
  // The search's own copy: its nonce field is rewritten in place.
  pow::Header header = search.header;
  std::uint64_t hash_count = 0;
  auto last_report = system.now();
  LaneDigests digests;
  for (std::uint64_t w = search.start; w < search.end;) {
    pow::write_nonce(header, w);
    const auto hashing_started = system.now();
    const std::uint64_t n = std::min(search.end - w, Hasher::lanes);
    hasher.hash(header, w, n, digests);
    const auto hashing = system.now() - hashing_started;
    hash_count += n;

    for (std::size_t k = 0; k < n; ++k) {
      if (!is_solution(digests[k], search.target)) continue;
      system.print_line(Stream::out, msg::format<msg::solved_line>(w + k, to_hex(digests[k])));
      if (!search.continuous) return;
    }

    if (const auto pause = throttle_pause(cell.load(), hashing); pause.count() > 0) system.sleep(pause);

    const auto now = system.now();
    if (now - last_report >= report_interval) {
      system.print_line(Stream::err, msg::format<msg::hashrate_line>(hash_count));
      hash_count = 0;
      last_report = now;
    }
    w += n;
  }
  system.print_line(Stream::out, msg::format<msg::exhausted_line>());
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

std::expected<pow::Header, std::string> search_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != header_bytes) return std::unexpected(msg::format<msg::header_length>(header_bytes, bytes.size()));
  pow::Header header;
  std::copy(bytes.begin(), bytes.end(), header.begin());
  return header;
}

GrindSystem real_system() {
  return {monotonic_now, sleep_monotonic, start_control_thread,
          [](Stream stream, std::string_view line) { velpow::print_line(stream, line); }};
}

void grind(const Search& search, const GrindSystem& system) {
  const auto cell = std::make_shared<ThrottleCell>(search.throttle);
  system.start_control(cell);

  // The nonce field lies after the height, so the hash chosen here holds for
  // every nonce of the range. Its scratch is taken once, before the loop.
  if (pow::is_legacy_height(pow::height_of(std::span(search.header).first<pow::height_bytes>()))) {
    LegacyHasher hasher(value_or_abort(pow::Argon2Memory::create()));
    return run(hasher, search, *cell, system);
  }
  const BatchChoice batch = search.batch();
  if (tuning::is_built_lane_count(batch.lanes)) {
    tuning::with_lane_count(batch.lanes, [&](auto lanes) {
      LaneHasher<lanes> hasher(value_or_abort(hugepage::HugeWords<tuning::scratch_words<lanes>>::create()));
      run(hasher, search, *cell, system);
    });
    return;
  }
  OneLaneHasher hasher(*batch.kernel, value_or_abort(hugepage::HugeWords<pow::table_words>::create()));
  run(hasher, search, *cell, system);
}

}  // namespace velpow::grind
