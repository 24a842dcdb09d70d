#pragma once
// The tuning advisor's core: a list of hashing variants, each checked against
// known digests before it may be timed, timed in interleaved rounds so that a
// busy machine slows every variant alike, and a verdict that leaves a setting
// at its default unless another value is faster by more than the noise.
//
// Nothing here knows where the variants come from: the program builds them
// over libvelpow, the tests build them from plain functions (including ones
// that give wrong digests) and feed the verdict with rates of their choosing.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/hex.hpp"

namespace velpow::tune {

using velpow::Digest;

// The values of VESKA_LANES, VESKA_PREFETCH and VESKA_BMI2 that select a
// variant in vel-pow. A two-lane variant's prefetch and BMI2 values are
// irrelevant to it (the batch walk has its own prefetch).
struct Settings {
  unsigned lanes = 1;     // 1 or 2
  unsigned prefetch = 1;  // 0 none, 1 T0, 2 T1, 3 NTA
  bool bmi2 = false;

  bool operator==(const Settings&) const = default;
};

// vel-pow with no VESKA_ variable set.
inline constexpr Settings default_settings{};

// Hashes the probe header (`probe_header`) at nonces first, first + 1, …,
// one digest per element of `out` (whose size is the variant's
// hashes_per_call); an error is the library's complaint.
using HashFn = std::function<std::expected<void, std::string>(std::uint32_t first, std::span<Digest> out)>;

// Gives the variant fresh scratch memory. Where a word table happens to lie
// in physical memory moves a rate by a few percent, the same way for the
// whole life of the table; renewed before every slice, that luck is drawn
// anew each round and averages out instead of crowning a variant.
using RenewFn = std::function<std::expected<void, std::string>()>;

struct Variant {
  std::string name;  // the kernel's name, e.g. "t0_plain", or "two_lane"
  Settings settings;
  std::size_t hashes_per_call = 1;  // 1, or 2 for the two-lane batch
  HashFn hash;
  RenewFn renew{};  // none: the variant keeps its scratch
};

bool is_default(const Variant& variant);

// How far a variant's settings are from the defaults: the number of
// variables a user would have to set for it (ignoring VESKA_LANES).
unsigned distance_from_default(const Settings& settings);

// The fork-height header, 0000830e and 144 zero bytes, with `nonce` in bytes
// 112 to 115 (big-endian): the header every variant hashes.
inline constexpr std::size_t probe_header_bytes = 148;
inline constexpr std::size_t nonce_offset = 112;
std::array<std::uint8_t, probe_header_bytes> probe_header(std::uint32_t nonce);

// The digests of the probe header at nonces 0 and 1.
struct KnownDigest {
  std::uint32_t nonce;
  Digest digest;
};
const std::array<KnownDigest, 2>& known_digests();

// Whether the variant reproduces every known digest; the error says which
// nonce came out wrong and how.
std::expected<void, std::string> verify(const Variant& variant);

// The same variant with its first digest of every call flipped in one bit:
// what a miscompiled or broken kernel looks like from outside.
Variant corrupted(Variant variant);

// ---- Measuring ----------------------------------------------------------

// What one slice of one variant did: hashes done and the CPU time the
// measuring thread spent on them (time spent descheduled by other work on
// the machine is not counted).
struct Sample {
  std::uint64_t hashes = 0;
  double cpu_seconds = 0;
};

// Every variant is measured once per round for one slice; rounds repeat
// until the time is spent, at least min_rounds of them. The budget also pays
// for what happens between slices (fresh scratch, reading the memory map),
// so rounds stop early, though never below min_rounds, when another would
// not fit; a zero budget runs every round.
struct Plan {
  std::chrono::duration<double> slice;
  std::size_t rounds;
  std::chrono::duration<double> budget{0};
};
inline constexpr std::size_t min_rounds = 3;
Plan plan_for(std::chrono::seconds budget, std::size_t variants);

// The order of the variants in each round: a fresh shuffle per round from a
// fixed seed, so no variant systematically goes first or follows the same
// neighbour, yet a run can be repeated.
std::vector<std::vector<std::size_t>> round_orders(std::size_t variants, std::size_t rounds,
                                                   std::uint32_t seed = 0x5eed);

// Runs one slice of the variant with that index (its scratch already
// renewed, outside the timing).
using Meter = std::function<std::expected<Sample, std::string>(const Variant&, std::size_t index)>;
// Told after each slice: slices done, slices in all.
using Progress = std::function<void(std::size_t done, std::size_t total)>;

// One rate per round (hashes per CPU second) for each variant, or the reason
// it was dropped; a variant that fails in one round is measured no more.
struct Measurements {
  std::vector<std::vector<double>> rates;
  std::vector<std::optional<std::string>> failures;
  std::size_t rounds = 0;  // rounds run
};
Measurements measure(std::span<const Variant> variants, const Plan& plan, const Meter& meter,
                     const Progress& progress = {});

// The meter of the program: hashes the variant's next nonces until `slice`
// of wall time has passed (at least one call), timing them by the thread's
// CPU clock.
Meter slice_meter(std::chrono::duration<double> slice, std::size_t variants);

// The whole assessment: every variant is verified first; those that give a
// wrong digest are excluded and never measured; the others are measured by
// the meter that `meter_for` makes for the plan of `budget`.
struct Outcome {
  std::optional<std::string> excluded;  // why the variant may not be used
  std::vector<double> rates;            // one per round when measured
  bool verified = false;                // it gave the known digests
};
struct Assessment {
  Plan plan{};  // its rounds: those run
  std::vector<Outcome> outcomes;  // one per variant
};
using MeterFactory = std::function<Meter(const Plan&, std::size_t variants)>;
Assessment assess(std::span<const Variant> variants, std::chrono::seconds budget, const MeterFactory& meter_for,
                  const Progress& progress = {});

// The rates the verdict may use: nullopt for every excluded variant.
std::vector<std::optional<std::vector<double>>> usable_rates(std::span<const Outcome> outcomes);

// ---- Verdict ------------------------------------------------------------

// Differences below this are never worth a setting, however clean the
// measurement: a machine's load or a kernel update moves rates by as much.
inline constexpr double min_noise = 0.02;

struct RateSummary {
  double median = 0;  // hashes per CPU second
  double spread = 0;  // relative: scaled median absolute deviation / median
};
RateSummary summarise(std::span<const double> rates);

// The first variant against the second, paired round by round: each round
// measured both within moments of each other, so the ratio of their two
// rates cancels what the machine's load did to that round. `gap` is the
// median ratio minus one (negative when the first is in fact slower);
// `noise` the margin within which the gap is no evidence (three standard
// errors of that median, at least min_noise).
struct Comparison {
  std::size_t first = 0;
  std::size_t second = 0;
  double gap = 0;
  double noise = 0;
  bool tie() const;
};
Comparison compare(std::span<const double> first_rates, std::span<const double> second_rates,
                   std::size_t first, std::size_t second);

// What to recommend. Rates of variants that failed verification or measuring
// are nullopt: such a variant is never ranked, compared or recommended.
struct Verdict {
  std::vector<std::size_t> ranking;      // measured variants, fastest first
  std::optional<Comparison> best_two;    // ranking[0] against ranking[1]
  std::size_t one_lane = 0;              // the one-lane variant recommended
  std::optional<Comparison> one_lane_call;  // why: see decide()
  bool two_lanes = false;
  std::optional<Comparison> lanes_call;  // the batch against the chosen one lane
  Settings settings;                     // what to print
};

// One lane: the fastest one-lane variant (by median), unless the default or
// a variant nearer to it is within noise of it (or, round by round, even
// ahead of it); then the nearest such variant, so that a rerun on a noisy day
// does not flip the setting. Two lanes only when the
// batch beats that one-lane choice by more than the noise. Fails when no
// one-lane variant was measured.
std::expected<Verdict, std::string> decide(std::span<const Variant> variants,
                                           std::span<const std::optional<std::vector<double>>> rates);

// "VESKA_LANES=…", "VESKA_PREFETCH=…", "VESKA_BMI2=…": every setting the
// advisor has an opinion on, default or not, so that applying them also
// overrides whatever an older tuning left in the environment.
std::vector<std::string> settings_lines(const Settings& settings);

}  // namespace velpow::tune
