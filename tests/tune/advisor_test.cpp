// The advisor's core with variants and meters made here: broken kernels,
// rates of a chosen shape and noise, so that every verdict is reproducible.

#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pow/known_vectors.hpp"
#include "tune/advisor.hpp"
#include "tune/program.hpp"

namespace velpow::tune {
namespace {

using namespace std::chrono_literals;
using pow::Prefetch;

// The known digest of the probe header at nonce 0 or 1.
Digest known_digest(std::uint32_t nonce) {
  const auto bytes = decode_hex(known::known_digest(nonce == 0 ? "header_148_nonce_0" : "header_148_nonce_1")).value();
  Digest digest{};
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

enum class Fault { none, wrong_nonce_0, wrong_nonce_1, library_error };

// A variant that gives the known digests (or breaks as told). Nonces other
// than 0 and 1 get a made-up digest; the fake meters never ask for them.
Variant fake(std::string name, Settings settings, Fault fault = Fault::none, std::size_t per_call = 1) {
  HashFn hash = [fault](std::uint32_t first, std::span<Digest> out) -> std::expected<void, std::string> {
    if (fault == Fault::library_error) return std::unexpected("internal error");
    for (std::size_t k = 0; k < out.size(); ++k) {
      const std::uint32_t nonce = first + static_cast<std::uint32_t>(k);
      out[k] = nonce < 2 ? known_digest(nonce) : Digest{};
      if ((fault == Fault::wrong_nonce_0 && nonce == 0) || (fault == Fault::wrong_nonce_1 && nonce == 1)) {
        out[k][31] ^= 0x80;
      }
    }
    return {};
  };
  return {std::move(name), settings, per_call, [hash]() -> std::expected<HashFn, std::string> { return hash; }};
}

Settings one(Prefetch prefetch, bool bmi2 = false) { return {1, prefetch, bmi2}; }
Settings batch(unsigned lanes) { return {lanes, Prefetch::t0, false}; }
const Settings two = batch(2);

// The variants of a processor with BMI2, as the program lists them.
std::vector<Variant> full_set(const std::map<std::string, Fault>& faults = {}) {
  const auto f = [&](const std::string& name) { return faults.contains(name) ? faults.at(name) : Fault::none; };
  return {fake("t0_plain", one(Prefetch::t0), f("t0_plain")),
          fake("none_plain", one(Prefetch::none), f("none_plain")),
          fake("t1_plain", one(Prefetch::t1), f("t1_plain")),
          fake("nta_plain", one(Prefetch::nta), f("nta_plain")),
          fake("t0_bmi2", one(Prefetch::t0, true), f("t0_bmi2")),
          fake("none_bmi2", one(Prefetch::none, true), f("none_bmi2")),
          fake("nta_bmi2", one(Prefetch::nta, true), f("nta_bmi2")),
          fake("lanes_2", two, f("lanes_2"), 2)};
}

// A meter whose rate for each variant is fixed by name, times a machine load
// that changes from round to round (the same for every variant within a
// round, as interleaving intends), plus a per-variant wobble. It records
// every call, and its clock advances by each slice and the overhead.
struct FakeMeter {
  std::map<std::string, double> rate;
  double load_swing = 0;           // relative, changing between rounds
  double wobble = 0;               // relative, alternating per call of a variant
  Seconds overhead{0};             // of each slice, on top of it
  Seconds per_read{0};             // passing at every reading of the clock
  std::vector<std::string> calls;  // variant names
  Seconds now{0};

  Meter meter() {
    return [this](const Variant& v, Seconds slice) -> std::expected<double, std::string> {
      // A variant's n-th slice is in round n.
      const auto n = static_cast<std::size_t>(std::count(calls.begin(), calls.end(), v.name));
      calls.push_back(v.name);
      now += slice + overhead;
      const double load = 1 + load_swing * std::sin(static_cast<double>(n));
      const double jitter = 1 + (n % 2 == 0 ? wobble : -wobble);
      return rate.at(v.name) * load * jitter;
    };
  }
  Clock clock() {
    return [this] { return now += per_read; };
  }
  Pass pass(std::span<const Variant> variants, Seconds budget = 20s, unsigned library_default_lanes = 0) {
    return run_pass(variants, budget, meter(), {}, library_default_lanes, clock());
  }
};

// Outcomes of measured variants with these rates.
std::vector<Outcome> measured(std::initializer_list<std::vector<double>> rates) {
  std::vector<Outcome> outcomes;
  for (const auto& r : rates) outcomes.push_back({std::nullopt, r});
  return outcomes;
}

// The line of the report that starts with `setting`, without its newline.
std::string line_of(const std::string& report, const std::string& setting) {
  const std::size_t at = report.find("\n" + setting + ": ");
  if (at == std::string::npos) return "";
  return report.substr(at + 1, report.find('\n', at + 1) - at - 1);
}

TEST(Verify, AcceptsTheKnownDigestsAndNamesTheWrongNonce) {
  struct Case {
    Variant variant;
    std::string error;  // "" when it passes
  };
  const std::vector<Case> cases = {
      {fake("one", one(Prefetch::t0)), ""},
      {fake("batch", two, Fault::none, 2), ""},
      {fake("one", one(Prefetch::t0), Fault::wrong_nonce_0), "nonce 0 gave 8d90c6bb"},
      {fake("one", one(Prefetch::t0), Fault::wrong_nonce_1), "nonce 1 gave 8464a86b"},
      {fake("batch", two, Fault::wrong_nonce_0, 2), "nonce 0 gave 8d90c6bb"},
      {fake("batch", two, Fault::wrong_nonce_1, 2), "nonce 1 gave 8464a86b"},
      {fake("one", one(Prefetch::t0), Fault::library_error), "internal error"},
  };
  for (const Case& c : cases) {
    const auto result = verify(c.variant);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.variant.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.variant.name << " expected: " << c.error;
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    }
  }
  // The header the known digests belong to, with the nonce where a grind
  // writes it.
  const auto headers = probe_headers(0, 2);
  ASSERT_EQ(headers.size(), 2u);
  for (const std::uint32_t nonce : {0u, 1u}) {
    EXPECT_EQ(std::vector<std::uint8_t>(headers[nonce].begin(), headers[nonce].end()),
              known::known_vector(nonce == 0 ? "header_148_nonce_0" : "header_148_nonce_1").message);
  }
  const auto header = probe_headers(0x01020304, 1).front();
  EXPECT_EQ(to_hex({header.data() + 112, 4}), "01020304");
}

// The reason for verifying at all: the fastest variants here give wrong
// digests; they must be neither measured nor ranked nor recommended.
TEST(Pass, WrongDigestVariantsAreNeverMeasuredNorRecommended) {
  const auto variants = full_set({{"t1_plain", Fault::wrong_nonce_1}, {"lanes_2", Fault::wrong_nonce_0}});
  FakeMeter meter;
  meter.rate = {{"t0_plain", 100}, {"none_plain", 90}, {"t1_plain", 500}, {"nta_plain", 95},
                {"t0_bmi2", 100},  {"none_bmi2", 90},  {"nta_bmi2", 95},  {"lanes_2", 900}};
  const Pass pass = meter.pass(variants);
  for (const std::size_t broken : {2u, 7u}) {
    EXPECT_EQ(std::ranges::count(meter.calls, variants[broken].name), 0) << variants[broken].name;
    EXPECT_TRUE(pass.outcomes[broken].excluded.value_or("").starts_with("wrong digest: nonce "))
        << variants[broken].name;
    EXPECT_NE(report(variants, pass, 1).find("vel-pow-tune: warning: " + variants[broken].name + " gives a wrong "),
              std::string::npos);
  }
  EXPECT_EQ(pass.verified, 6u);
  ASSERT_TRUE(pass.verdict);
  EXPECT_EQ(pass.verdict->ranking.size(), 6u);
  for (const std::size_t broken : {2u, 7u}) EXPECT_EQ(std::ranges::count(pass.verdict->ranking, broken), 0);
  EXPECT_EQ(pass.verdict->settings, Settings{});
  EXPECT_FALSE(pass.verdict->lanes.rival);
}

TEST(Pass, AVariantThatFailsWhileMeasuringIsDroppedFromThenOn) {
  const std::vector<Variant> variants = {fake("t0_plain", one(Prefetch::t0)), fake("nta_plain", one(Prefetch::nta))};
  std::map<std::string, std::size_t> calls;
  Seconds now{0};
  const Meter meter = [&](const Variant& v, Seconds slice) -> std::expected<double, std::string> {
    now += slice;
    if (++calls[v.name] == 2 && v.name == "nta_plain") return std::unexpected("memory could not be obtained");
    return v.name == "nta_plain" ? 1000 : 100;  // nta ten times faster while it lasts
  };
  const Pass pass = run_pass(variants, 20s, meter, {}, 0, [&] { return now; });
  EXPECT_EQ(calls["nta_plain"], 2u);
  // The other is measured in every round still.
  EXPECT_EQ(calls["t0_plain"], pass.rounds);
  EXPECT_GT(pass.rounds, min_rounds);
  EXPECT_EQ(pass.outcomes[1].excluded, "failed while measuring: memory could not be obtained");
  ASSERT_TRUE(pass.verdict);
  EXPECT_EQ(pass.verdict->ranking, std::vector<std::size_t>{0});
  EXPECT_EQ(pass.verdict->prefetch.chosen, 0u);
}

// Nothing is printed on standard output without a verified one-lane variant.
TEST(Pass, NothingToRecommendWithoutAOneLaneVariant) {
  for (const auto& [lanes_2, error] :
       {std::pair{Fault::none, "no one-lane variant gave the known digests: nothing to recommend"},
        std::pair{Fault::wrong_nonce_1, "no variant gives the known digests: nothing to recommend"}}) {
    FakeMeter meter;
    meter.rate = {{"lanes_2", 300}};
    const std::vector<Variant> variants = {fake("t0_plain", one(Prefetch::t0), Fault::wrong_nonce_0),
                                           fake("lanes_2", two, lanes_2, 2)};
    const auto verdict = meter.pass(variants).verdict;
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), error);
  }
}

// Slices of 1/64 s, so that the clock's sums are exact.
constexpr Seconds tick{1.0 / 64};

TEST(Measure, EveryRoundMeasuresEveryVariantOnceInAChangingOrder) {
  const auto variants = full_set();
  FakeMeter meter;
  for (const auto& v : variants) meter.rate[v.name] = 100;
  std::vector<Outcome> outcomes(variants.size());
  std::vector<double> progress;
  const std::size_t rounds = measure(variants, outcomes, Plan{tick, 12 * 8 * tick}, meter.meter(),
                                     [&](double done) { progress.push_back(done); }, meter.clock());
  ASSERT_EQ(rounds, 12u);
  ASSERT_EQ(meter.calls.size(), 12 * variants.size());
  std::set<std::vector<std::string>> orders;
  std::set<std::string> firsts;
  for (std::size_t r = 0; r < rounds; ++r) {
    const std::vector<std::string> order(meter.calls.begin() + r * 8, meter.calls.begin() + (r + 1) * 8);
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), variants.size()) << "round " << r;
    orders.insert(order);
    firsts.insert(order.front());
  }
  EXPECT_GT(orders.size(), 1u);
  EXPECT_GT(firsts.size(), 1u);
  for (const auto& o : outcomes) EXPECT_EQ(o.rates.size(), rounds);
  // After every slice, rising, and 1 only at the end.
  ASSERT_EQ(progress.size(), meter.calls.size() + 1);
  EXPECT_TRUE(std::ranges::is_sorted(progress));
  EXPECT_LT(progress[progress.size() - 2], 1);
  EXPECT_EQ(progress.back(), 1);
}

// The one budget rule: a round starts only if, at the pace of the rounds
// before it, it ends within the budget, time between slices counted too;
// the first three always run, and a pass with nothing left to measure ends.
TEST(Measure, StartsARoundOnlyIfItFitsTheBudgetButRunsThree) {
  struct Case {
    const char* what;
    Seconds overhead;  // of each slice
    Seconds budget;
    std::optional<std::size_t> failing_from;  // the call from which every slice fails
    std::size_t rounds;
    Seconds per_read{0};
  };
  const Case cases[] = {
      {"the last round fits exactly", Seconds(0), 12 * 8 * tick, {}, 12},
      {"a hair less", Seconds(0), 12 * 8 * tick - Seconds(1e-6), {}, 11},
      {"time between slices pays", tick, 12 * 8 * tick, {}, 6},
      {"three rounds however small the budget", Seconds(0), Seconds(1e-9), {}, 3},
      // (Time passes here though nothing is measured, lest a fault hang the test.)
      {"no variant left", Seconds(0), Seconds(3600), 8, 2, 1s},
  };
  for (const Case& c : cases) {
    const auto variants = full_set();
    FakeMeter meter;
    for (const auto& v : variants) meter.rate[v.name] = 100;
    meter.overhead = c.overhead;
    meter.per_read = c.per_read;
    const Meter rates = meter.meter();
    const Meter failing = [&](const Variant& v, Seconds slice) -> std::expected<double, std::string> {
      const auto rate = rates(v, slice);
      if (c.failing_from && meter.calls.size() > *c.failing_from) return std::unexpected("gone");
      return rate;
    };
    std::vector<Outcome> outcomes(variants.size());
    EXPECT_EQ(measure(variants, outcomes, Plan{tick, c.budget}, failing, {}, meter.clock()), c.rounds) << c.what;
    const std::size_t measured_rounds = c.failing_from ? 1 : c.rounds;
    for (const auto& o : outcomes) EXPECT_EQ(o.rates.size(), measured_rounds) << c.what;
  }
}

// Spends `cpu` of this thread's CPU time, as a hash would.
void burn(Seconds cpu) {
  const auto now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return Seconds(static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9);
  };
  for (const Seconds end = now() + cpu; now() < end;) {
  }
}

// Every core at once: one thread per CPU, pinned to it, hashing nonces of a
// range of its own on a hasher it made before any worker started hashing;
// the rate is every worker's hashes per CPU second of its own, summed, and
// one worker's failure, in making its hasher or in hashing, is the slice's.
TEST(SliceMeter, RunsOneWorkerPinnedToEachCpuOnAHasherOfItsOwn) {
  const std::vector<int> cpus = usable_cpus();
  ASSERT_FALSE(cpus.empty());
  std::mutex lock;
  std::size_t made = 0;
  std::size_t hashed_before_all_made = 0;
  std::map<std::size_t, std::set<int>> where;  // by hasher
  std::map<std::size_t, std::set<std::uint32_t>> nonces;
  std::optional<std::size_t> failing;  // this hasher fails
  bool fail_making = false;
  Variant v = fake("lanes_2", two, Fault::none, 2);
  constexpr Seconds per_hash = 5ms;  // of CPU time: each core hashes 200 a second
  v.make = [&]() -> std::expected<HashFn, std::string> {
    const std::lock_guard hold(lock);
    if (fail_making && made == cpus.size() - 1) return std::unexpected("cannot make a context");
    const std::size_t id = made++;
    return [&, id](std::uint32_t first, std::span<Digest> out) -> std::expected<void, std::string> {
      std::unique_lock hold(lock);
      if (made < cpus.size() * (id / cpus.size() + 1)) ++hashed_before_all_made;
      if (failing == id) return std::unexpected("internal error");
      where[id].insert(::sched_getcpu());
      for (std::uint32_t k = 0; k < out.size(); ++k) EXPECT_TRUE(nonces[id].insert(first + k).second);
      hold.unlock();
      burn(per_hash * static_cast<double>(out.size()));
      return {};
    };
  };
  const Meter meter = slice_meter(cpus);
  for (std::size_t slice = 0; slice < 2; ++slice) {
    const auto rate = meter(v, 1ms);
    ASSERT_TRUE(rate) << rate.error();
    EXPECT_EQ(made, (slice + 1) * cpus.size());  // fresh hashers every slice
    // By CPU time, whatever else the machine runs: a little below the sum
    // for what the worker does besides hashing.
    const double sum = static_cast<double>(cpus.size()) / per_hash.count();
    EXPECT_LE(*rate, sum * 1.001);
    EXPECT_GE(*rate, sum * 0.8);
  }
  EXPECT_EQ(hashed_before_all_made, 0u);
  ASSERT_EQ(where.size(), 2 * cpus.size());
  std::set<int> pinned;
  for (std::size_t id = 0; id < cpus.size(); ++id) {
    ASSERT_EQ(where[id].size(), 1u) << "hasher " << id;
    pinned.insert(*where[id].begin());
    for (std::size_t other = 0; other < id; ++other) {
      for (const std::uint32_t n : nonces[id]) EXPECT_FALSE(nonces[other].contains(n)) << n;
    }
  }
  EXPECT_EQ(pinned, std::set<int>(cpus.begin(), cpus.end()));
  failing = made + cpus.size() - 1;
  const auto failed = meter(v, 1ms);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "internal error");
  fail_making = true;
  made = 0;
  nonces.clear();
  const auto unmade = meter(v, 1ms);
  ASSERT_FALSE(unmade);
  EXPECT_EQ(unmade.error(), "cannot make a context");
}

// A core the machine gave less time weighs no less: rates are summed, not
// the hashes over the time of all cores together.
TEST(SummedRate, AddsTheRatesOfTheCoresAndNeedsEveryCoreMeasured) {
  EXPECT_EQ(summed_rate(std::vector<CoreCount>{{100, 1.0}, {100, 4.0}}), 125);
  EXPECT_EQ(summed_rate(std::vector<CoreCount>{{300, 2.0}}), 150);
  for (const CoreCount idle : {CoreCount{0, 1.0}, CoreCount{100, 0}}) {
    EXPECT_FALSE(summed_rate(std::vector<CoreCount>{{100, 1.0}, idle}));
  }
}

// About two dozen rounds of slices from 25 to 250 ms.
TEST(Plan, SlicesGiveAboutTwoDozenRounds) {
  struct Case {
    Seconds budget;
    std::size_t variants;
    double slice;
  };
  for (const Case c : {Case{20s, 8, 20.0 / 192}, Case{20s, 5, 20.0 / 120}, Case{1s, 8, 0.025}, Case{3600s, 8, 0.25},
                       Case{1s, 0, 1.0 / 24}}) {
    const Plan p = plan_for(c.budget, c.variants);
    EXPECT_DOUBLE_EQ(p.slice.count(), c.slice) << c.budget.count() << " s, " << c.variants;
    EXPECT_EQ(p.budget, c.budget);
  }
}

// Middles of an even count are averaged: taking either one alone would move
// a verdict by half the distance between two rounds.
TEST(Summarise, TheMedianOfAnEvenCountIsTheMeanOfTheTwoMiddleValues) {
  struct Case {
    std::vector<double> rates;
    double median;
  };
  for (const Case& c : {Case{{10, 1, 20, 2}, 6}, Case{{5, 3}, 4}, Case{{7, 1, 3}, 3}, Case{{4, 4, 9, 1, 100, 8}, 6}}) {
    EXPECT_DOUBLE_EQ(summarise(c.rates).median, c.median) << c.rates.size() << " rates";
  }
  // The paired ratio of an even number of rounds: 1.0 and 1.2 in the middle.
  EXPECT_NEAR(compare(std::vector<double>{100, 120, 300, 80}, std::vector<double>{100, 100, 100, 100}).gap,
              std::sqrt(1.2) - 1, 1e-12);
}

// Rates where every round is slower or faster for all variants alike: the
// paired comparison sees through the load, a comparison of medians would not.
TEST(Compare, PairsRoundsSoThatTheMachinesLoadCancels) {
  std::vector<double> base;
  for (int r = 0; r < 20; ++r) base.push_back(100 * (r % 2 == 0 ? 0.7 : 1.3));
  std::vector<double> faster;
  for (const double b : base) faster.push_back(b * 1.05);
  const Comparison c = compare(faster, base);
  EXPECT_NEAR(c.gap, 0.05, 1e-9);
  EXPECT_DOUBLE_EQ(c.noise, min_noise);
  EXPECT_FALSE(c.tie());
  EXPECT_NEAR(compare(base, faster).gap, 1 / 1.05 - 1, 1e-9);
  EXPECT_TRUE(compare(base, base).tie());

  // Scatter of the ratio itself widens the margin.
  std::vector<double> noisy;
  for (std::size_t r = 0; r < base.size(); ++r) noisy.push_back(base[r] * (r % 2 == 0 ? 1.30 : 0.86));
  const Comparison wide = compare(noisy, base);
  EXPECT_GT(wide.noise, 0.10);
  EXPECT_TRUE(wide.tie()) << wide.gap << " ± " << wide.noise;
}

// Decisions with made-up rates, one setting at a time. A candidate at the
// default wins every tie, and between candidates equally far from it the
// faster; only a clear gain changes a setting.
TEST(Decide, ChangesASettingOnlyForAGainBeyondTheNoise) {
  struct Case {
    const char* what;
    std::map<std::string, double> rates;
    double wobble;
    std::map<std::string, Fault> faults;
    Settings expected;
    // The call that matters here: which setting, the leading candidate, the
    // variant chosen, the one the leader was held against ("" for none) and
    // whether that was a tie.
    Call Verdict::*call;
    std::string leader;
    std::string chosen;
    std::string rival;
    bool tie;
  };
  const std::map<std::string, double> plain = {{"t0_plain", 178}, {"none_plain", 160}, {"t1_plain", 125},
                                               {"nta_plain", 170}, {"t0_bmi2", 178},   {"none_bmi2", 160},
                                               {"nta_bmi2", 170},  {"lanes_2", 305}};
  const auto with = [&](std::map<std::string, double> changes) {
    auto r = plain;
    for (const auto& [k, v] : changes) r[k] = v;
    return r;
  };
  using V = Verdict;
  const Settings t0 = one(Prefetch::t0);
  const std::vector<Case> cases = {
      {"batch clearly ahead", plain, 0.01, {}, two, &V::lanes, "lanes_2", "lanes_2", "t0_plain", false},
      {"batch slower", with({{"lanes_2", 150}}), 0.01, {}, t0, &V::lanes, "t0_plain", "t0_plain", "lanes_2", false},
      {"batch within noise", with({{"lanes_2", 179}}), 0.01, {}, t0, &V::lanes, "lanes_2", "t0_plain", "t0_plain",
       true},
      {"BMI2 a hair faster", with({{"t0_bmi2", 179.5}, {"lanes_2", 150}}), 0.01, {}, t0, &V::bmi2, "t0_bmi2",
       "t0_plain", "t0_plain", true},
      {"BMI2 clearly faster", with({{"none_bmi2", 195}, {"lanes_2", 150}}), 0.01, {}, one(Prefetch::none, true),
       &V::bmi2, "none_bmi2", "none_bmi2", "t0_plain", false},
      {"default fastest", with({{"t0_bmi2", 170}, {"lanes_2", 150}}), 0.01, {}, t0, &V::prefetch, "t0_plain",
       "t0_plain", "nta_plain", false},
      {"NTA clearly faster", with({{"nta_plain", 200}, {"lanes_2", 150}}), 0.01, {}, one(Prefetch::nta),
       &V::prefetch, "nta_plain", "nta_plain", "t0_plain", false},
      {"NTA faster, the rounds scatter in step", with({{"nta_plain", 190}, {"lanes_2", 150}}), 0.25, {},
       one(Prefetch::nta), &V::prefetch, "nta_plain", "nta_plain", "t0_plain", false},
      // Both within the noise of the fastest: the default prefetch wins.
      {"two tied winners: the one at the default", with({{"nta_bmi2", 200}, {"t0_bmi2", 199}, {"lanes_2", 150}}),
       0.01, {}, one(Prefetch::t0, true), &V::prefetch, "nta_bmi2", "t0_bmi2", "t0_bmi2", true},
      // Both within the noise, neither at the default: the faster.
      {"two tied winners off the default: the faster",
       with({{"t0_plain", 150}, {"none_plain", 199}, {"nta_plain", 200}, {"t1_plain", 100}, {"t0_bmi2", 140},
             {"none_bmi2", 140}, {"nta_bmi2", 140}, {"lanes_2", 150}}),
       0.01, {}, one(Prefetch::nta), &V::prefetch, "nta_plain", "nta_plain", "none_plain", true},
      // All three within the noise: the default, held against the leader.
      {"three tied, the default third", with({{"nta_plain", 200}, {"none_plain", 199}, {"t0_plain", 198},
                                              {"t0_bmi2", 150}, {"none_bmi2", 150}, {"nta_bmi2", 150}, {"lanes_2", 150}}),
       0.01, {}, t0, &V::prefetch, "nta_plain", "t0_plain", "t0_plain", true},
      {"default broken: the fastest verified", with({{"lanes_2", 150}}), 0.01, {{"t0_plain", Fault::wrong_nonce_1}},
       one(Prefetch::t0, true), &V::bmi2, "t0_bmi2", "t0_bmi2", "nta_plain", false},
      {"batch broken", with({{"lanes_2", 900}}), 0.01, {{"lanes_2", Fault::wrong_nonce_1}}, t0, &V::lanes,
       "t0_plain", "t0_plain", "", false},
  };
  for (const Case& c : cases) {
    FakeMeter meter;
    meter.rate = c.rates;
    meter.load_swing = 0.3;
    meter.wobble = c.wobble;
    const auto variants = full_set(c.faults);
    const auto verdict = meter.pass(variants).verdict;
    ASSERT_TRUE(verdict) << c.what;
    EXPECT_EQ(settings_lines(verdict->settings), settings_lines(c.expected)) << c.what;
    const Call& call = *verdict.*c.call;
    EXPECT_EQ(variants[call.leader].name, c.leader) << c.what;
    EXPECT_EQ(variants[call.chosen].name, c.chosen) << c.what;
    EXPECT_EQ(call.rival ? variants[*call.rival].name : "", c.rival) << c.what;
    if (call.rival) {
      EXPECT_EQ(call.versus.tie(), c.tie) << c.what << ": " << call.versus.gap << " ± " << call.versus.noise;
    }
    // No leader behind what it is held against; every call stands for the
    // value printed.
    for (const Call* each : {&verdict->bmi2, &verdict->prefetch, &verdict->lanes}) {
      EXPECT_GE(each->versus.gap, 0) << c.what;
    }
    EXPECT_EQ(variants[verdict->bmi2.chosen].settings.bmi2, verdict->settings.bmi2) << c.what;
    EXPECT_EQ(variants[verdict->prefetch.chosen].settings.prefetch, verdict->settings.prefetch) << c.what;
    EXPECT_EQ(variants[verdict->lanes.chosen].settings.lanes, verdict->settings.lanes) << c.what;
  }
}

// Batches of every width against the one-lane choice: for the grind, whose
// default is one lane, and for library contexts, whose own width here is 3.
TEST(Decide, TheWidthOfTheBatchForTheGrindAndForTheLibrary) {
  struct Case {
    const char* what;
    std::map<std::string, double> rates;
    std::map<std::string, Fault> faults;
    unsigned grind;
    unsigned library;
  };
  const auto rates = [](double t0, double l2, double l3, double l4, double l6) {
    return std::map<std::string, double>{{"t0_plain", t0}, {"nta_plain", t0 * 0.95}, {"lanes_2", l2},
                                         {"lanes_3", l3},  {"lanes_4", l4},           {"lanes_6", l6}};
  };
  const std::vector<Case> cases = {
      {"four lanes clearly fastest", rates(150, 180, 200, 230, 210), {}, 4, 4},
      {"three and four within the noise: the library keeps its own", rates(150, 180, 229, 230, 200), {}, 4, 3},
      {"three clearly fastest", rates(150, 180, 230, 200, 190), {}, 3, 3},
      {"one lane fastest", rates(250, 180, 200, 230, 210), {}, 1, 1},
      {"one lane within the noise of the best batch", rates(229, 180, 200, 230, 210), {}, 1, 4},
      {"the fastest width gives wrong digests", rates(150, 180, 200, 230, 300), {{"lanes_6", Fault::wrong_nonce_1}},
       4, 4},
  };
  for (const Case& c : cases) {
    const auto f = [&](const std::string& name) { return c.faults.contains(name) ? c.faults.at(name) : Fault::none; };
    std::vector<Variant> variants = {fake("t0_plain", one(Prefetch::t0)), fake("nta_plain", one(Prefetch::nta))};
    for (const unsigned lanes : {2u, 3u, 4u, 6u}) {
      const std::string name = "lanes_" + std::to_string(lanes);
      variants.push_back(fake(name, batch(lanes), f(name), lanes));
    }
    FakeMeter meter;
    meter.rate = c.rates;
    meter.load_swing = 0.3;
    meter.wobble = 0.01;
    FakeMeter again = meter;
    const auto verdict = meter.pass(variants, 20s, 3).verdict;
    ASSERT_TRUE(verdict) << c.what;
    EXPECT_EQ(verdict->settings, batch(c.grind)) << c.what;
    ASSERT_TRUE(verdict->library) << c.what;
    EXPECT_EQ(variants[verdict->library->chosen].settings.lanes, c.library) << c.what;
    // Without the library's own width, no library advice.
    EXPECT_FALSE(again.pass(variants).verdict->library) << c.what;
  }
}

// nta_plain has the higher median in both cases, yet the default stays. In
// the first the scatter hits the two out of step (unlike "NTA faster, the
// rounds scatter in step" above): a 6% lead in 20 rounds of ±25% scatter is
// no evidence. In the second its lead is one round's; t0_plain is ahead in
// every other, and so it ranks first.
TEST(Decide, AMedianLeadTheRoundsDoNotBearOutKeepsTheDefault) {
  std::vector<double> t0;
  std::vector<double> nta;
  for (int r = 0; r < 20; ++r) {
    t0.push_back(178 * (r % 2 == 0 ? 1.25 : 0.75));
    nta.push_back(189 * (r % 2 == 0 ? 0.75 : 1.25));
  }
  struct Case {
    std::vector<double> t0, nta;
    std::size_t leader;
    bool tie;
    double gap;  // of the leader against the other
  };
  const double middle = std::sqrt((189 * 0.75) / (178 * 1.25) * (189 * 1.25) / (178 * 0.75)) - 1;
  for (const Case& c : {Case{t0, nta, 1, true, middle},
                        Case{{100, 300, 300, 500, 500}, {320, 285, 285, 475, 475}, 0, false, 300.0 / 285 - 1}}) {
    const std::vector<Variant> variants = {fake("t0_plain", one(Prefetch::t0)), fake("nta_plain", one(Prefetch::nta))};
    const auto verdict = decide(variants, measured({c.t0, c.nta}));
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->ranking, (std::vector<std::size_t>{c.leader, 1 - c.leader}));
    EXPECT_EQ(verdict->prefetch.leader, c.leader);
    EXPECT_EQ(verdict->prefetch.chosen, 0u);
    EXPECT_EQ(verdict->prefetch.rival, 1 - c.leader);
    EXPECT_EQ(verdict->prefetch.versus.tie(), c.tie) << verdict->prefetch.versus.gap;
    EXPECT_NEAR(verdict->prefetch.versus.gap, c.gap, 1e-9);
    EXPECT_EQ(verdict->settings, Settings{});
  }
}

// Of two widths the one with the higher median rate loses to the one with
// the higher paired ratio to the default: that statistic decides, so it
// ranks, and the width chosen is never shown behind the one it beat (as it
// would be by the median of their own per-round ratios, 0.968).
TEST(Decide, RanksByThePairedRatioNotByTheMedianRate) {
  const std::vector<Variant> variants = {fake("t0_plain", one(Prefetch::t0)), fake("lanes_4", batch(4), Fault::none, 4),
                                         fake("lanes_5", batch(5), Fault::none, 5)};
  // Medians: 150 and 155. Paired with t0_plain: 1.40 and 1.35.
  const auto outcomes = measured({{100, 100, 100, 200, 200}, {150, 140, 130, 280, 280}, {155, 145, 135, 270, 270}});
  const auto verdict = decide(variants, outcomes);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->ranking, (std::vector<std::size_t>{1, 2, 0}));
  const Call& lanes = verdict->lanes;
  EXPECT_EQ(lanes.leader, 1u);
  EXPECT_EQ(lanes.chosen, 1u);
  EXPECT_EQ(lanes.rival, 2u);
  EXPECT_NEAR(lanes.versus.gap, 1.40 / 1.35 - 1, 1e-9);
  EXPECT_EQ(verdict->settings, batch(4));
  const Pass pass{outcomes, 3, 5, {}, 0, verdict};
  EXPECT_TRUE(line_of(report(variants, pass, 1), "lanes").starts_with("lanes: lanes_4 +3.7% against lanes_5 "))
      << report(variants, pass, 1);
}

TEST(SettingsLines, NameEveryVariableWithAValueVelPowAccepts) {
  EXPECT_EQ(settings_lines(Settings{}), (std::vector<std::string>{"VESKA_LANES=1", "VESKA_BATCH_LANES=1",
                                                                    "VESKA_PREFETCH=1", "VESKA_BMI2=0"}));
  EXPECT_EQ(settings_lines({2, Prefetch::nta, true}), (std::vector<std::string>{"VESKA_LANES=2", "VESKA_BATCH_LANES=2",
                                                                                "VESKA_PREFETCH=3", "VESKA_BMI2=1"}));
  // A vel-pow without wider batches still gets the two-lane one.
  EXPECT_EQ(settings_lines(batch(4))[0], "VESKA_LANES=2");
  EXPECT_EQ(settings_lines(batch(4))[1], "VESKA_BATCH_LANES=4");
  EXPECT_EQ(settings_lines({1, Prefetch::none, false})[2], "VESKA_PREFETCH=0");
}

// The report against the verdict it tells: a variant left out, a BMI2 and a
// prefetch kept at their defaults within the noise, a clear gain of lanes.
// Each decision's line names the leader first, never behind, and ends with
// the value chosen; BMI2's names values, not variants.
TEST(Report, EachDecisionLeaderFirstAndTheValueChosen) {
  const std::vector<Variant> variants = {fake("t0_plain", one(Prefetch::t0)), fake("nta_plain", one(Prefetch::nta)),
                                         fake("t0_bmi2", one(Prefetch::t0, true)),
                                         fake("nta_bmi2", one(Prefetch::nta, true), Fault::wrong_nonce_1),
                                         fake("lanes_2", two, Fault::none, 2)};
  const std::map<std::string, std::vector<double>> rounds = {{"t0_plain", {100, 110, 90}},
                                                             {"nta_plain", {101, 111, 91}},
                                                             {"t0_bmi2", {101.5, 111.5, 91.5}},
                                                             {"lanes_2", {150, 160, 140}}};
  std::map<std::string, std::size_t> calls;
  Seconds now{0};
  const Meter meter = [&](const Variant& v, Seconds slice) -> std::expected<double, std::string> {
    now += slice;
    const auto& r = rounds.at(v.name);
    return r[calls[v.name]++ % r.size()];
  };
  Pass pass = run_pass(variants, 1s, meter, {}, 2, [&] { return now; });
  ASSERT_TRUE(pass.verdict);
  EXPECT_EQ(pass.verdict->settings, (Settings{2, Prefetch::t0, false}));
  const std::string text = report(variants, pass, 2);
  EXPECT_TRUE(text.starts_with("vel-pow-tune: warning: nta_bmi2 gives a wrong digest: nonce 1 gave ")) << text;
  // The table in the verdict's order.
  std::size_t row = 0;
  for (const std::size_t i : pass.verdict->ranking) {
    const std::size_t at = text.find("\n" + variants[i].name + "  ");
    EXPECT_GT(at, row) << variants[i].name << "\n" << text;
    row = at;
  }
  struct Line {
    const char* setting;
    std::string starts, against, ends;
  };
  for (const Line& line : {Line{"BMI2", "on +0.5%", "off", "within the noise: VESKA_BMI2=0"},
                           Line{"prefetch", "nta_plain +1.0%", "t0_plain", "within the noise: VESKA_PREFETCH=1"},
                           Line{"lanes", "lanes_2 +50.0%", "t0_plain", ": VESKA_LANES=2 VESKA_BATCH_LANES=2"},
                           Line{"library", "lanes_2 +50.0%", "t0_plain", ": flags 0"}}) {
    const std::string got = line_of(text, line.setting);
    EXPECT_TRUE(got.starts_with(std::string(line.setting) + ": " + line.starts + " against " + line.against + " ("))
        << got;
    EXPECT_TRUE(got.ends_with(line.ends)) << got;
  }
  std::string settings;
  for (const std::string& s : settings_lines(pass.verdict->settings)) settings += " " + s;
  EXPECT_NE(text.find("\nrecommended (on standard output):" + settings + "\n"), std::string::npos) << text;
  EXPECT_TRUE(
      text.ends_with("\nrecommended for libvelpow contexts: velpow_ctx_new(&ctx, 0), which runs 2 lanes here\n"))
      << text;
  // Where the library's own width is another, the flags name the one chosen.
  pass.library_default_lanes = 3;
  EXPECT_TRUE(report(variants, pass, 2).ends_with("velpow_ctx_new(&ctx, VELPOW_LANES(2))\n"));
}

}  // namespace
}  // namespace velpow::tune
