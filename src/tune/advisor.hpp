#pragma once
// The tuning advisor's core: hashing variants, each checked against known
// digests before it may be timed, timed in interleaved rounds so that a busy
// machine slows every variant alike, and a verdict that leaves each setting
// at its default unless another value is faster by more than the noise.
//
// Nothing here knows where the variants come from: the program builds them
// over libvelpow, the tests from plain functions (wrong ones included).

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
#include "pow/header.hpp"
#include "pow/prefetch.hpp"

namespace velpow::tune {

// The VESKA_ values that select a variant in vel-pow: the lane count (1, or
// the width of the batch, which ignores the prefetch and BMI2 settings), the
// prefetch mode and BMI2; by default, vel-pow with no VESKA_ variable set.
// A batch of n lanes is the code a library context runs with VELPOW_LANES(n).
struct Settings {
  unsigned lanes = 1;
  pow::Prefetch prefetch = pow::default_prefetch;
  bool bmi2 = false;

  bool operator==(const Settings&) const = default;
};

// Hashes the probe header at nonces first, first + 1, …, one digest per
// element of `out`, on the scratch of worker `worker` (each worker is a thread
// of its own, on a core of its own); an error is the library's complaint.
using HashFn = std::function<std::expected<void, std::string>(std::size_t worker, std::uint32_t first,
                                                              std::span<Digest> out)>;

// Gives the variant fresh scratch memory. Where a word table happens to lie
// in physical memory moves a rate by a few percent, the same way for the
// whole life of the table; renewed before every slice, that luck is drawn
// anew each round and averages out instead of crowning a variant.
using RenewFn = std::function<std::expected<void, std::string>()>;

struct Variant {
  std::string name;  // the kernel's name as the library gives it, or "lanes_<n>"
  Settings settings;
  std::size_t hashes_per_call = 1;  // the size of `out` for `hash`
  HashFn hash;
  RenewFn renew{};  // none: the variant keeps its scratch
};

// The fork-height header with `nonce` in its nonce field, otherwise zero.
pow::Header probe_header(std::uint32_t nonce);

// Whether the variant gives the known digests of the probe header at nonces
// 0 and 1; the error says which nonce came out wrong and how.
std::expected<void, std::string> verify(const Variant& variant);

// ---- Measuring ----------------------------------------------------------

// Hashes done in a slice, and the CPU time the measuring thread spent on
// them (time descheduled by other work on the machine does not count). With
// several workers at once, their rates add up: the CPU time is that which
// gives their summed rate.
struct Sample {
  std::uint64_t hashes = 0;
  double cpu_seconds = 0;
};

// Every variant is measured once per round for one slice, for `rounds`
// rounds. The budget also pays for what happens between slices (fresh
// scratch), so rounds stop early when another would not fit, though never
// below min_rounds; a zero budget runs every round.
struct Plan {
  std::chrono::duration<double> slice;
  std::size_t rounds;
  std::chrono::duration<double> budget{0};
};
inline constexpr std::size_t min_rounds = 3;
Plan plan_for(std::chrono::seconds budget, std::size_t variants);

// Runs one slice of the variant with that index, its scratch already renewed.
using Meter = std::function<std::expected<Sample, std::string>(const Variant&, std::size_t index,
                                                               std::chrono::duration<double> slice)>;
// Told after each slice: slices done, slices in all.
using Progress = std::function<void(std::size_t done, std::size_t total)>;

// The CPUs this process may run on.
std::vector<int> usable_cpus();

// The program's meter: one thread per CPU of `cpus` at once, each pinned to
// its CPU as a controller pins one grind per core, hashes the variant's next
// nonces on worker k's scratch until the slice of wall time has passed (at
// least one call), timed by its own CPU clock; the rates are summed.
Meter slice_meter(std::vector<int> cpus);

// A variant's fate: why it may not be used, or one rate (hashes per CPU
// second) per round.
struct Outcome {
  std::optional<std::string> excluded;
  std::vector<double> rates;
  bool verified = false;  // it gave the known digests

  bool measured() const { return !excluded && !rates.empty(); }
};

// Measures every variant that `outcomes` does not exclude, each round in a
// fresh shuffle from a fixed seed (no variant always goes first or follows
// the same neighbour, yet a run can be repeated); one that fails is excluded
// and measured no more. Returns the rounds run.
std::size_t measure(std::span<const Variant> variants, std::span<Outcome> outcomes, const Plan& plan,
                    const Meter& meter, const Progress& progress = {});

// Verifies every variant, then measures those that passed for about `budget`.
struct Assessment {
  Plan plan{};                    // its rounds: those run
  std::vector<Outcome> outcomes;  // one per variant
};
Assessment assess(std::span<const Variant> variants, std::chrono::seconds budget, const Meter& meter,
                  const Progress& progress = {});

// ---- Verdict ------------------------------------------------------------

// Differences below this are never worth a setting, however clean the
// measurement: a machine's load or a kernel update moves rates by as much.
inline constexpr double min_noise = 0.02;

struct RateSummary {
  double median = 0;  // hashes per CPU second
  double spread = 0;  // relative: scaled median absolute deviation / median
};
RateSummary summarise(std::span<const double> rates);

// One variant's rates against another's, paired round by round: measured
// within moments of each other, the two rates of a round share the
// machine's load, which their ratio cancels. `gap` is the median ratio minus
// one (negative when the first is slower); `noise` the margin within which
// the gap is no evidence (three standard errors of that median, at least
// min_noise).
struct Comparison {
  double gap = 0;
  double noise = min_noise;

  bool tie() const;
};
Comparison compare(std::span<const double> first, std::span<const double> second);

// How one setting was decided: the variant that stands for the value chosen
// and the fastest other candidate, if any, it was held against.
struct Call {
  std::size_t chosen = 0;
  std::optional<std::size_t> rival;
  Comparison versus{};  // chosen against rival
};

// One setting at a time, each by one rule: of its candidates the fastest by
// median wins, unless one with the setting at its default is within noise
// of it (or ahead of it round by round); between candidates equally far
// from the default, the faster.
//   BMI2: the fastest one-lane variant without it against the fastest with;
//   prefetch: the one-lane variants with the BMI2 value chosen;
//   lanes: the one-lane choice against the fastest batch of each width;
//   library (when its default width is given): the default one-lane kernel
//   and the batches of each width, the library's own width as the default.
// Only measured variants are candidates; fails without a one-lane one.
struct Verdict {
  std::vector<std::size_t> ranking;  // measured variants, fastest median first
  Call bmi2;
  Call prefetch;
  Call lanes;
  std::optional<Call> library;
  Settings settings;           // what to print
  unsigned library_lanes = 0;  // the lane count for libvelpow contexts
};
std::expected<Verdict, std::string> decide(std::span<const Variant> variants, std::span<const Outcome> outcomes,
                                           unsigned library_default_lanes = 0);

// "VESKA_LANES=…", "VESKA_BATCH_LANES=…", "VESKA_PREFETCH=…", "VESKA_BMI2=…":
// every setting the advisor has an opinion on, default or not, so that
// applying them also overrides whatever an older tuning left in the
// environment. VESKA_LANES says 2 for every batch, so that a vel-pow that
// knows no wider batch still runs the two-lane one; VESKA_BATCH_LANES of 1
// is no batch width, and leaves VESKA_LANES to rule.
std::vector<std::string> settings_lines(const Settings& settings);

// The flags for libvelpow contexts that run `lanes` lanes: 0 where that is
// the library's own choice, else VELPOW_LANES(lanes).
std::string library_flag(unsigned lanes, unsigned library_default_lanes);

}  // namespace velpow::tune
