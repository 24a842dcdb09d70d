#pragma once
// vel-pow-tune's core: variants checked against known digests before they may
// be timed, timed in interleaved rounds so that a busy machine slows them
// alike, and a setting kept at its default unless another value beats it by
// more than the noise. Variants, meters and the clock are functions, so that
// tests can hand it broken kernels, rates of a chosen shape and time that
// passes as they say; program.hpp makes the variants over libvelpow, the code
// vel-pow runs.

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

// A variant's rate over one slice: hashes per CPU second, summed over the
// cores that hashed at once.
using Meter = std::function<std::expected<double, std::string>(const Variant&, Seconds slice)>;
// How far the measuring has come, from 0 to 1; 1 once, at the end.
using Progress = std::function<void(double done)>;
// Time from a fixed moment; the budget is spent by it.
using Clock = std::function<Seconds()>;
Seconds steady_now();

// What one core did in a slice.
struct CoreCount {
  std::uint64_t hashes = 0;
  double cpu_seconds = 0;
};
// The cores' rates summed, so that each core counts alike however much time
// it got; none unless every core hashed for a measured time.
std::optional<double> summed_rate(std::span<const CoreCount> cores);

std::vector<int> usable_cpus();
// One thread pinned to each CPU, as a controller runs one grind per core (a
// lane count that wins beside idle cores can lose when they share caches),
// each hashing nonces of its own for the slice by its own CPU clock.
Meter slice_meter(std::vector<int> cpus);

// Each variant's slice per round, and the time the whole measuring may take.
struct Plan {
  Seconds slice{0};
  Seconds budget{0};
};
inline constexpr std::size_t min_rounds = 3;
// Slices that give about two dozen rounds of `variants` in the budget.
Plan plan_for(Seconds budget, std::size_t variants);

struct Outcome {
  std::optional<std::string> excluded;  // why it may not be used
  std::vector<double> rates;            // hashes per CPU second, one per round
  bool measured() const { return !excluded && !rates.empty(); }
};
// Rounds of one slice per variant, each round in a fresh shuffle; a variant
// that fails is excluded from then on. The one budget rule: a round starts
// only if, at the pace of the rounds before it (all that happens between
// slices included), it ends within the budget; the first min_rounds always
// run. Returns the rounds run.
std::size_t measure(std::span<const Variant> variants, std::span<Outcome> outcomes, const Plan& plan,
                    const Meter& meter, const Progress& progress = {}, const Clock& clock = steady_now);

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

// One setting's call among its candidates (the leading measured variant of
// each value): the leader, the variant standing for the value chosen, and
// the one the leader is held against: the value chosen where that is not
// the leader's, else the runner-up. `versus` compares the leader with it,
// so it never shows the leader behind.
struct Call {
  std::size_t leader = 0;
  std::size_t chosen = 0;
  std::optional<std::size_t> rival;
  Comparison versus{};
};
// Variants rank by their paired comparison with the reference (the default,
// vel-pow with no VESKA_ variable, where it was measured), the statistic
// that decides: a candidate's value is chosen when it leads and beats the
// candidate at the default by more than the noise; otherwise the default
// stays. One setting at a time: BMI2 among one-lane variants; prefetch among
// those with the BMI2 chosen; lanes: that choice against each batch width;
// library (given its own width, the default there): the default kernel
// against each batch width. Fails without a one-lane variant.
struct Verdict {
  std::vector<std::size_t> ranking;  // leading first
  Call bmi2, prefetch, lanes;
  std::optional<Call> library;
  Settings settings;
};
std::expected<Verdict, std::string> decide(std::span<const Variant> variants, std::span<const Outcome> outcomes,
                                           unsigned library_default_lanes = 0);

// The whole pass: every variant verified, the verified ones measured for
// about `budget`, and the decision.
struct Pass {
  std::vector<Outcome> outcomes;  // one per variant
  std::size_t verified = 0;
  std::size_t rounds = 0;
  Plan plan;
  unsigned library_default_lanes = 0;  // 0: no library advice
  std::expected<Verdict, std::string> verdict;
};
Pass run_pass(std::span<const Variant> variants, Seconds budget, const Meter& meter, const Progress& progress = {},
              unsigned library_default_lanes = 0, const Clock& clock = steady_now);

// VESKA_LANES, VESKA_BATCH_LANES, VESKA_PREFETCH, VESKA_BMI2, all four always,
// so that they override an older tuning left in the environment. Every batch
// has VESKA_LANES=2, which a vel-pow that knows no wider batch still runs.
std::vector<std::string> settings_lines(const Settings& settings);

}  // namespace velpow::tune
