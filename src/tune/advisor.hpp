#pragma once
// vel-pow-tune: variants checked against known digests before they may be
// timed, timed in interleaved rounds so that a busy machine slows them alike,
// and a setting kept at its default unless another value beats it by more
// than the noise. Variants are functions, so that tests can hand it broken
// ones; program.cpp makes them over libvelpow, the code vel-pow runs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "pow/header.hpp"
#include "pow/prefetch.hpp"

namespace velpow::tune {

using Seconds = std::chrono::duration<double>;

// The VESKA_ values that select a variant in vel-pow, by default none set. A
// batch (lanes > 1) ignores prefetch and BMI2; it is also what a library
// context runs with VELPOW_LANES(lanes).
struct Settings {
  unsigned lanes = 1;
  pow::Prefetch prefetch = pow::default_prefetch;
  bool bmi2 = false;
  bool operator==(const Settings&) const = default;
};

// Hashes the probe headers at nonces first, first + 1, …, one per element of `out`.
using HashFn = std::function<std::expected<void, std::string>(std::uint32_t first, std::span<Digest> out)>;

struct Variant {
  std::string name;  // the kernel's name as the library gives it, or "lanes_<n>"
  Settings settings;
  std::size_t hashes_per_call = 1;
  // Made anew for every slice: where a table lands in memory is worth a few
  // percent, so it is drawn anew each round instead of crowning a variant.
  std::function<std::expected<HashFn, std::string>()> make;
};

// The fork-height header, zero but for its nonce, at nonces first, first + 1, …
std::vector<pow::Header> probe_headers(std::uint32_t first, std::size_t count);
// Whether the variant gives the known digests of the probe headers at nonces 0 and 1.
std::expected<void, std::string> verify(const Variant& variant);

// Hashes of a slice and the CPU time that gives their rate. Summed over
// cores, each core's rate counts alike however much time it got; no hashes
// unless every core hashed for a measured time.
struct Sample { std::uint64_t hashes = 0; double cpu_seconds = 0; };
Sample summed(std::span<const Sample> cores);
using Meter = std::function<std::expected<Sample, std::string>(const Variant&, Seconds slice)>;
using Progress = std::function<void(std::size_t done, std::size_t total)>;

std::vector<int> usable_cpus();
// One thread pinned to each CPU, as a controller runs one grind per core (a
// lane count that wins beside idle cores can lose when they share caches),
// each hashing nonces of its own for the slice by its own CPU clock.
Meter slice_meter(std::vector<int> cpus);

// Rounds of one slice per variant. The budget also pays for what happens
// between slices: a round that would not fit is not started, though
// min_rounds always run; a zero budget runs every round.
struct Plan { Seconds slice; std::size_t rounds; Seconds budget{0}; };
inline constexpr std::size_t min_rounds = 3;
Plan plan_for(std::chrono::seconds budget, std::size_t variants);

struct Outcome {
  std::optional<std::string> excluded;  // why it may not be used
  std::vector<double> rates;            // hashes per CPU second, one per round
  bool measured() const { return !excluded && !rates.empty(); }
};
// Each round in a fresh shuffle; a variant that fails is excluded from then
// on. Returns the rounds run.
std::size_t measure(std::span<const Variant> variants, std::span<Outcome> outcomes, const Plan& plan,
                    const Meter& meter, const Progress& progress = {});

struct RateSummary {
  double median = 0;  // of an even count, the mean of the two middle values
  double spread = 0;  // scaled median absolute deviation / median
};
RateSummary summarise(std::span<const double> rates);

// Below this a difference is never worth a setting: load or a kernel update
// moves rates by as much.
inline constexpr double min_noise = 0.02;
// Rates paired round by round, so that the load a round shared cancels:
// `gap` is the median ratio minus one, `noise` three standard errors of it.
struct Comparison {
  double gap = 0;
  double noise = min_noise;
  bool tie() const { return gap <= noise && -gap <= noise; }
};
Comparison compare(std::span<const double> first, std::span<const double> second);

// The variant standing for the value chosen, and the fastest other candidate
// with the comparison of the two.
struct Call { std::size_t chosen = 0; std::optional<std::size_t> rival; Comparison versus{}; };
// One setting at a time, among candidates (the fastest measured variant of
// each value): the fastest by median, unless the one at the default is within
// the noise of it or ahead round by round. BMI2 among one-lane variants;
// prefetch among those with the BMI2 chosen; lanes: that choice against each
// batch width; library (given its own width, the default there): the default
// kernel against each batch width. Fails without a one-lane variant.
struct Verdict {
  std::vector<std::size_t> ranking;  // fastest median first
  Call bmi2, prefetch, lanes;
  std::optional<Call> library;
  Settings settings;
};
std::expected<Verdict, std::string> decide(std::span<const Variant> variants, std::span<const Outcome> outcomes,
                                           unsigned library_default_lanes = 0);

// VESKA_LANES, VESKA_BATCH_LANES, VESKA_PREFETCH, VESKA_BMI2, all four always,
// so that they override an older tuning left in the environment. Every batch
// has VESKA_LANES=2, which a vel-pow that knows no wider batch still runs.
std::vector<std::string> settings_lines(const Settings& settings);

// Contexts made with `flags`, hashing a batch of their lane count per call as
// a library user does; named by their kernel when `name` is empty.
std::expected<Variant, std::string> context_variant(std::string name, Settings settings, std::uint32_t flags);

struct Library {
  std::vector<Variant> variants;  // the default first
  unsigned default_lanes = 0;     // lanes of a context made with flags 0
};
// Each one-lane kernel once, under the first settings that select it (BMI2
// where the library uses it here), and the batch of every width.
std::expected<Library, std::string> library_variants();

// Verifies, measures for about `budget` and decides, with the report for
// standard error (no library advice for `library_default_lanes` 0).
struct Advice { std::string report; std::expected<Verdict, std::string> verdict; };
Advice advise(std::span<const Variant> variants, std::chrono::seconds budget, const Meter& meter,
              const Progress& progress = {}, std::size_t workers = 1, unsigned library_default_lanes = 0);

}  // namespace velpow::tune
