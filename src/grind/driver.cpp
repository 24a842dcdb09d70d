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
using LaneDigests = std::array<Digest, tuning::batch_lanes>;

// The three ways a search hashes, one chosen before its loop. Each hashes the
// batch of `n` nonces from w (the header already carries w) and says how
// many lanes' digests it wrote.

class LegacyHasher {
 public:
  static constexpr std::uint64_t lanes = 1;
  explicit LegacyHasher(pow::Argon2Memory memory) : memory_(std::move(memory)) {}
  std::expected<std::size_t, std::string> hash(pow::Header& header, std::uint64_t, std::uint64_t,
                                               LaneDigests& out) {
    auto digest = pow::legacy_argon2id_hash(header, memory_.blocks());
    if (!digest) return std::unexpected(msg::format<msg::argon2_failed>(digest.error().reason()));
    out[0] = *digest;
    return 1;
  }

 private:
  pow::Argon2Memory memory_;
};

class OneLaneHasher {
 public:
  static constexpr std::uint64_t lanes = 1;
  OneLaneHasher(const pow::KernelVariant& kernel, hugepage::HugeWords<pow::table_words> table)
      : kernel_(kernel), table_(std::move(table)) {}
  std::expected<std::size_t, std::string> hash(pow::Header& header, std::uint64_t, std::uint64_t,
                                               LaneDigests& out) {
    pow::sandglass_hash_into(out[0], header, table_.words(), kernel_);
    return 1;
  }

 private:
  const pow::KernelVariant& kernel_;
  hugepage::HugeWords<pow::table_words> table_;
};

class TwoLaneHasher {
 public:
  static constexpr std::uint64_t lanes = tuning::batch_lanes;
  explicit TwoLaneHasher(hugepage::HugeWords<tuning::batch_scratch_words> tables) : tables_(std::move(tables)) {}
  std::expected<std::size_t, std::string> hash(pow::Header& header, std::uint64_t w, std::uint64_t n,
                                               LaneDigests& out) {
    // With one nonce left, both lanes hash it; only lane 0 is tested.
    for (std::size_t k = 0; k < lane_headers_.size(); ++k) {
      lane_headers_[k] = header;
      pow::write_nonce(lane_headers_[k], w + std::min<std::uint64_t>(k, n - 1));
    }
    out = tuning::sandglass_hash_batch({lane_headers_[0], lane_headers_[1]}, tables_.words());
    return out.size();
  }

 private:
  hugepage::HugeWords<tuning::batch_scratch_words> tables_;
  // Kept here so the batch loop never allocates.
  std::array<pow::Header, tuning::batch_lanes> lane_headers_{};
};

struct Search {
  const Digest& target;
  std::uint64_t start, end;
  bool continuous;
  const ThrottleCell& cell;
  const GrindSystem& system;
};

template <class Hasher>
std::expected<int, std::string> run(Hasher& hasher, pow::Header& header, const Search& search) {
  std::uint64_t hash_count = 0;
  auto last_report = search.system.now();
  LaneDigests digests;
  for (std::uint64_t w = search.start; w < search.end;) {
    pow::write_nonce(header, w);
    const auto hashing_started = search.system.now();
    const std::uint64_t n = std::min(search.end - w, Hasher::lanes);
    const auto written = hasher.hash(header, w, n, digests);
    if (!written) return std::unexpected(written.error());
    const auto hashing = search.system.now() - hashing_started;
    hash_count += n;

    for (std::size_t k = 0; k < std::min<std::uint64_t>(n, *written); ++k) {
      if (!is_solution(digests[k], search.target)) continue;
      print_line(Stream::out, msg::format<msg::solved_line>(w + k, to_hex(digests[k])));
      if (!search.continuous) return 0;
    }

    if (const auto pause = throttle_pause(search.cell.load(), hashing); pause.count() > 0) search.system.sleep(pause);

    const auto now = search.system.now();
    if (now - last_report >= report_interval) {
      print_line(Stream::err, msg::format<msg::hashrate_line>(hash_count));
      hash_count = 0;
      last_report = now;
    }
    w += n;
  }
  print_line(Stream::out, msg::format<msg::exhausted_line>());
  return 0;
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

bool uses_tuning(std::span<const std::uint8_t> header) {
  return header.size() == header_bytes && !pow::is_legacy_height(pow::height_of(header.first<pow::height_bytes>()));
}

GrindSystem real_system() {
  return {monotonic_now, sleep_monotonic, start_control_thread};
}

std::expected<int, std::string> grind(std::span<const std::uint8_t> header_bytes_in, const Digest& target,
                                      std::uint64_t start, std::uint64_t end, bool continuous, double throttle,
                                      const SearchTuning& tuning, const GrindSystem& system) {
  if (header_bytes_in.size() != header_bytes) {
    return std::unexpected(msg::format<msg::header_length>(header_bytes, header_bytes_in.size()));
  }
  pow::Header header;
  std::copy(header_bytes_in.begin(), header_bytes_in.end(), header.begin());
  const auto cell = std::make_shared<ThrottleCell>(throttle);
  system.start_control(cell);
  const Search search{target, start, end, continuous, *cell, system};

  // The nonce field lies after the height, so the hash chosen here holds for
  // every nonce of the range. Its scratch is taken once, before the loop.
  if (pow::is_legacy_height(pow::height_of(std::span(header).first<pow::height_bytes>()))) {
    LegacyHasher hasher(value_or_abort(pow::Argon2Memory::create()));
    return run(hasher, header, search);
  }
  if (tuning.lanes == tuning::batch_lanes) {
    TwoLaneHasher hasher(value_or_abort(hugepage::HugeWords<tuning::batch_scratch_words>::create()));
    return run(hasher, header, search);
  }
  OneLaneHasher hasher(*tuning.kernel, value_or_abort(hugepage::HugeWords<pow::table_words>::create()));
  return run(hasher, header, search);
}

}  // namespace velpow::grind
