// The advisor's core with variants and meters made here: broken kernels,
// rates of a chosen shape and noise, so that every verdict is reproducible.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pow/known_vectors.hpp"
#include "tune/advisor.hpp"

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
// every call.
struct FakeMeter {
  std::map<std::string, double> rate;
  double load_swing = 0;           // relative, changing between rounds
  double wobble = 0;               // relative, alternating per call of a variant
  std::vector<std::string> calls;  // variant names

  Meter meter() {
    return [this](const Variant& v, Seconds) -> std::expected<Sample, std::string> {
      // A variant's n-th slice is in round n.
      const auto n = static_cast<std::size_t>(std::count(calls.begin(), calls.end(), v.name));
      calls.push_back(v.name);
      const double load = 1 + load_swing * std::sin(static_cast<double>(n));
      const double jitter = 1 + (n % 2 == 0 ? wobble : -wobble);
      return Sample{1000, 1000 / (rate.at(v.name) * load * jitter)};
    };
  }
};

std::expected<Verdict, std::string> verdict_of(std::span<const Variant> variants, FakeMeter& meter) {
  return advise(variants, 20s, meter.meter()).verdict;
}

// Outcomes of measured variants with these rates.
std::vector<Outcome> measured(std::initializer_list<std::vector<double>> rates) {
  std::vector<Outcome> outcomes;
  for (const auto& r : rates) outcomes.push_back({std::nullopt, r});
  return outcomes;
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
TEST(Advise, WrongDigestVariantsAreNeverMeasuredNorRecommended) {
  const auto variants = full_set({{"t1_plain", Fault::wrong_nonce_1}, {"lanes_2", Fault::wrong_nonce_0}});
  FakeMeter meter;
  meter.rate = {{"t0_plain", 100}, {"none_plain", 90}, {"t1_plain", 500}, {"nta_plain", 95},
                {"t0_bmi2", 100},  {"none_bmi2", 90},  {"nta_bmi2", 95},  {"lanes_2", 900}};
  const Advice advice = advise(variants, 20s, meter.meter());
  for (const std::string name : {"t1_plain", "lanes_2"}) {
    EXPECT_EQ(std::count(meter.calls.begin(), meter.calls.end(), name), 0) << name;
    EXPECT_NE(advice.report.find("vel-pow-tune: warning: " + name + " gives a wrong digest: nonce "),
              std::string::npos)
        << advice.report;
  }
  EXPECT_NE(advice.report.find("checked: 6 of 8 variants"), std::string::npos) << advice.report;
  ASSERT_TRUE(advice.verdict);
  EXPECT_EQ(advice.verdict->ranking.size(), 6u);
  for (const std::size_t broken : {2u, 7u}) EXPECT_EQ(std::ranges::count(advice.verdict->ranking, broken), 0);
  EXPECT_EQ(advice.verdict->settings, Settings{});
  EXPECT_FALSE(advice.verdict->lanes.rival);
}

TEST(Advise, AVariantThatFailsWhileMeasuringIsDroppedFromThenOn) {
  const std::vector<Variant> variants = {fake("t0_plain", one(Prefetch::t0)), fake("nta_plain", one(Prefetch::nta))};
  std::map<std::string, std::size_t> calls;
  const Meter meter = [&](const Variant& v, Seconds) -> std::expected<Sample, std::string> {
    if (++calls[v.name] == 2 && v.name == "nta_plain") return std::unexpected("memory could not be obtained");
    return Sample{10, v.name == "nta_plain" ? 0.01 : 0.1};  // nta ten times faster while it lasts
  };
  const Advice advice = advise(variants, 20s, meter);
  EXPECT_EQ(calls["nta_plain"], 2u);
  // The other is measured in every round still.
  EXPECT_NE(advice.report.find("measured: " + std::to_string(calls["t0_plain"]) + " rounds"), std::string::npos);
  EXPECT_NE(advice.report.find("nta_plain  LANES=1 PREFETCH=3 BMI2=0  excluded: failed while measuring: memory could "
                               "not be obtained\n"),
            std::string::npos)
      << advice.report;
  ASSERT_TRUE(advice.verdict);
  EXPECT_EQ(advice.verdict->ranking, std::vector<std::size_t>{0});
  EXPECT_EQ(advice.verdict->prefetch.chosen, 0u);
}

// Nothing is printed on standard output without a verified one-lane variant.
TEST(Advise, NothingToRecommendWithoutAOneLaneVariant) {
  for (const auto& [lanes_2, error] :
       {std::pair{Fault::none, "no one-lane variant gave the known digests: nothing to recommend"},
        std::pair{Fault::wrong_nonce_1, "no variant gives the known digests: nothing to recommend"}}) {
    FakeMeter meter;
    meter.rate = {{"lanes_2", 300}};
    const std::vector<Variant> variants = {fake("t0_plain", one(Prefetch::t0), Fault::wrong_nonce_0),
                                           fake("lanes_2", two, lanes_2, 2)};
    const auto verdict = verdict_of(variants, meter);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), error);
  }
}

TEST(Measure, EveryRoundMeasuresEveryVariantOnceInAChangingOrder) {
  const auto variants = full_set();
  FakeMeter meter;
  for (const auto& v : variants) meter.rate[v.name] = 100;
  const Plan plan{10ms, 12};
  std::vector<Outcome> outcomes(variants.size());
  std::vector<std::size_t> progress;
  const std::size_t rounds = measure(variants, outcomes, plan, meter.meter(), [&](std::size_t done, std::size_t total) {
    EXPECT_EQ(total, 12 * variants.size());
    progress.push_back(done);
  });
  ASSERT_EQ(meter.calls.size(), 12 * variants.size());
  std::set<std::vector<std::string>> orders;
  std::set<std::string> firsts;
  for (std::size_t r = 0; r < plan.rounds; ++r) {
    const std::vector<std::string> order(meter.calls.begin() + r * 8, meter.calls.begin() + (r + 1) * 8);
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), variants.size()) << "round " << r;
    orders.insert(order);
    firsts.insert(order.front());
  }
  EXPECT_GT(orders.size(), 1u);
  EXPECT_GT(firsts.size(), 1u);
  EXPECT_EQ(rounds, plan.rounds);
  for (const auto& o : outcomes) EXPECT_EQ(o.rates.size(), plan.rounds);
  ASSERT_EQ(progress.size(), meter.calls.size());
  EXPECT_EQ(progress.back(), meter.calls.size());
}

// The budget pays for everything between slices too: a round that would not
// fit is not started, but three always run. (A one-nanosecond budget is
// spent by any three rounds; an hour by none of these instant ones.)
TEST(Measure, StopsBeforeARoundThatWouldOverrunTheBudgetButRunsThree) {
  const auto variants = full_set();
  for (const auto& [budget, rounds] :
       {std::pair{std::chrono::duration<double>(1e-9), 3u}, std::pair{std::chrono::duration<double>(3600), 12u}}) {
    FakeMeter meter;
    for (const auto& v : variants) meter.rate[v.name] = 100;
    const Plan plan{10ms, 12, budget};
    std::vector<Outcome> outcomes(variants.size());
    std::size_t last_done = 0;
    EXPECT_EQ(
        measure(variants, outcomes, plan, meter.meter(), [&](std::size_t done, std::size_t) { last_done = done; }),
        rounds);
    for (const auto& o : outcomes) EXPECT_EQ(o.rates.size(), rounds);
    EXPECT_EQ(last_done, 12 * variants.size());  // the progress display ends at 100%
  }
}

// Every core at once: one thread per CPU, pinned to it, hashing nonces of a
// range of its own on a hasher it made before any worker started hashing;
// the sample counts every worker, and one worker's failure, in making its
// hasher or in hashing, is the slice's.
TEST(SliceMeter, RunsOneWorkerPinnedToEachCpuOnAHasherOfItsOwn) {
  const std::vector<int> cpus = usable_cpus();
  ASSERT_FALSE(cpus.empty());
  std::mutex lock;
  std::size_t made = 0;
  std::size_t hashed_before_all_made = 0;
  std::map<std::size_t, std::set<int>> where;  // by hasher
  std::map<std::size_t, std::set<std::uint32_t>> nonces;
  std::uint64_t hashed = 0;
  std::optional<std::size_t> failing;  // this hasher fails
  bool fail_making = false;
  Variant v = fake("lanes_2", two, Fault::none, 2);
  v.make = [&]() -> std::expected<HashFn, std::string> {
    const std::lock_guard hold(lock);
    if (fail_making && made == cpus.size() - 1) return std::unexpected("cannot make a context");
    const std::size_t id = made++;
    return [&, id](std::uint32_t first, std::span<Digest> out) -> std::expected<void, std::string> {
      const std::lock_guard hold(lock);
      if (made < cpus.size() * (id / cpus.size() + 1)) ++hashed_before_all_made;
      if (failing == id) return std::unexpected("internal error");
      where[id].insert(::sched_getcpu());
      for (std::uint32_t k = 0; k < out.size(); ++k) EXPECT_TRUE(nonces[id].insert(first + k).second);
      hashed += out.size();
      return {};
    };
  };
  const Meter meter = slice_meter(cpus);
  for (std::size_t slice = 0; slice < 2; ++slice) {
    hashed = 0;
    const auto sample = meter(v, 1ms);
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(made, (slice + 1) * cpus.size());  // fresh hashers every slice
    // A worker that has its count hashes on, uncounted, until all have.
    EXPECT_GE(sample->hashes, 2 * cpus.size());
    EXPECT_LE(sample->hashes, hashed);
    EXPECT_GT(sample->cpu_seconds, 0);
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
TEST(Summed, AddsTheRatesOfTheCoresAndNeedsEveryCoreMeasured) {
  const Sample sum = summed(std::vector<Sample>{{100, 1.0}, {100, 4.0}});
  EXPECT_EQ(sum.hashes, 200u);
  EXPECT_DOUBLE_EQ(static_cast<double>(sum.hashes) / sum.cpu_seconds, 125);
  for (const Sample idle : {Sample{0, 1.0}, Sample{100, 0}}) {
    EXPECT_EQ(summed(std::vector<Sample>{{100, 1.0}, idle}).hashes, 0u);
  }
}

TEST(Plan, SpendsTheBudgetInAtLeastThreeRounds) {
  struct Case {
    std::chrono::seconds budget;
    std::size_t variants;
  };
  for (const Case c : {Case{1s, 8}, Case{1s, 1}, Case{20s, 8}, Case{20s, 5}, Case{3600s, 8}}) {
    const Plan p = plan_for(c.budget, c.variants);
    const double spent = p.slice.count() * static_cast<double>(p.rounds * c.variants);
    EXPECT_GE(p.rounds, min_rounds) << c.budget.count() << " s";
    EXPECT_EQ(p.budget, c.budget);
    EXPECT_GE(p.slice.count(), 0.025);
    EXPECT_LE(p.slice.count(), 0.25);
    // Within one slice per variant of the budget, or the three-round floor.
    EXPECT_LE(spent, std::max(static_cast<double>(c.budget.count()), 3 * 0.025 * c.variants) + 1e-9);
    EXPECT_GT(spent, static_cast<double>(c.budget.count()) - p.slice.count() * c.variants);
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
    // The call that matters here: which setting, the variant chosen, the
    // one it was held against ("" for none) and whether it was a tie.
    Call Verdict::*call;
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
  const std::vector<Case> cases = {
      {"batch clearly ahead", plain, 0.01, {}, {2, Prefetch::t0, false}, &V::lanes, "lanes_2", "t0_plain", false},
      {"batch slower", with({{"lanes_2", 150}}), 0.01, {}, {1, Prefetch::t0, false}, &V::lanes, "t0_plain",
       "lanes_2", false},
      {"batch within noise", with({{"lanes_2", 179}}), 0.01, {}, {1, Prefetch::t0, false}, &V::lanes, "t0_plain",
       "lanes_2", true},
      {"BMI2 a hair faster", with({{"t0_bmi2", 179.5}, {"lanes_2", 150}}), 0.01, {}, {1, Prefetch::t0, false},
       &V::bmi2, "t0_plain", "t0_bmi2", true},
      {"BMI2 clearly faster", with({{"none_bmi2", 195}, {"lanes_2", 150}}), 0.01, {}, {1, Prefetch::none, true},
       &V::bmi2, "none_bmi2", "t0_plain", false},
      {"default fastest", with({{"t0_bmi2", 170}, {"lanes_2", 150}}), 0.01, {}, {1, Prefetch::t0, false},
       &V::prefetch, "t0_plain", "nta_plain", false},
      {"NTA clearly faster", with({{"nta_plain", 200}, {"lanes_2", 150}}), 0.01, {}, {1, Prefetch::nta, false},
       &V::prefetch, "nta_plain", "t0_plain", false},
      {"NTA faster, the rounds scatter in step", with({{"nta_plain", 190}, {"lanes_2", 150}}), 0.25, {},
       {1, Prefetch::nta, false}, &V::prefetch, "nta_plain", "t0_plain", false},
      // Both within the noise of the fastest: the default prefetch wins.
      {"two tied winners: the one at the default", with({{"nta_bmi2", 200}, {"t0_bmi2", 199}, {"lanes_2", 150}}),
       0.01, {}, {1, Prefetch::t0, true}, &V::prefetch, "t0_bmi2", "nta_bmi2", true},
      // Both within the noise, neither at the default: the faster.
      {"two tied winners off the default: the faster",
       with({{"t0_plain", 150}, {"none_plain", 199}, {"nta_plain", 200}, {"t1_plain", 100}, {"t0_bmi2", 140},
             {"none_bmi2", 140}, {"nta_bmi2", 140}, {"lanes_2", 150}}),
       0.01, {}, {1, Prefetch::nta, false}, &V::prefetch, "nta_plain", "none_plain", true},
      {"default broken: the fastest verified", with({{"lanes_2", 150}}), 0.01, {{"t0_plain", Fault::wrong_nonce_1}},
       {1, Prefetch::t0, true}, &V::bmi2, "t0_bmi2", "nta_plain", false},
      {"batch broken", with({{"lanes_2", 900}}), 0.01, {{"lanes_2", Fault::wrong_nonce_1}},
       {1, Prefetch::t0, false}, &V::lanes, "t0_plain", "", false},
  };
  for (const Case& c : cases) {
    FakeMeter meter;
    meter.rate = c.rates;
    meter.load_swing = 0.3;
    meter.wobble = c.wobble;
    const auto variants = full_set(c.faults);
    const auto verdict = verdict_of(variants, meter);
    ASSERT_TRUE(verdict) << c.what;
    EXPECT_EQ(settings_lines(verdict->settings), settings_lines(c.expected)) << c.what;
    const Call& call = *verdict.*c.call;
    EXPECT_EQ(variants[call.chosen].name, c.chosen) << c.what;
    EXPECT_EQ(call.rival ? variants[*call.rival].name : "", c.rival) << c.what;
    if (call.rival) {
      EXPECT_EQ(call.versus.tie(), c.tie) << c.what << ": " << call.versus.gap << " ± " << call.versus.noise;
    }
    // Every call stands for the value printed.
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
    std::string library_flags;  // as the report recommends them
  };
  const auto rates = [](double t0, double l2, double l3, double l4, double l6) {
    return std::map<std::string, double>{{"t0_plain", t0}, {"nta_plain", t0 * 0.95}, {"lanes_2", l2},
                                         {"lanes_3", l3},  {"lanes_4", l4},           {"lanes_6", l6}};
  };
  const std::string own = "0), which runs 3 lanes here";
  const std::vector<Case> cases = {
      {"four lanes clearly fastest", rates(150, 180, 200, 230, 210), {}, 4, "VELPOW_LANES(4))"},
      {"three and four within the noise: the library keeps its own", rates(150, 180, 229, 230, 200), {}, 4, own},
      {"three clearly fastest", rates(150, 180, 230, 200, 190), {}, 3, own},
      {"one lane fastest", rates(250, 180, 200, 230, 210), {}, 1, "VELPOW_LANES(1))"},
      {"one lane within the noise of the best batch", rates(229, 180, 200, 230, 210), {}, 1, "VELPOW_LANES(4))"},
      {"the fastest width gives wrong digests", rates(150, 180, 200, 230, 300), {{"lanes_6", Fault::wrong_nonce_1}},
       4, "VELPOW_LANES(4))"},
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
    const Advice advice = advise(variants, 20s, meter.meter(), {}, 1, 3);
    ASSERT_TRUE(advice.verdict) << c.what;
    EXPECT_EQ(advice.verdict->settings, batch(c.grind)) << c.what;
    const std::string recommended = "\nrecommended for libvelpow contexts: velpow_ctx_new(&ctx, " + c.library_flags;
    EXPECT_NE(advice.report.find(recommended + "\n"), std::string::npos)
        << c.what << "\n"
        << advice.report;
    // Without the library's own width, no library advice.
    EXPECT_FALSE(advise(variants, 20s, again.meter()).verdict->library) << c.what;
  }
}

// nta_plain has the higher median in both cases, yet the default stays. In
// the first the scatter hits the two out of step (unlike "NTA faster, the
// rounds scatter in step" above): a 6% lead in 20 rounds of ±25% scatter is
// no evidence. In the second its lead is one round's; t0_plain is ahead in
// every other.
TEST(Decide, AMedianLeadTheRoundsDoNotBearOutKeepsTheDefault) {
  std::vector<double> t0;
  std::vector<double> nta;
  for (int r = 0; r < 20; ++r) {
    t0.push_back(178 * (r % 2 == 0 ? 1.25 : 0.75));
    nta.push_back(189 * (r % 2 == 0 ? 0.75 : 1.25));
  }
  struct Case {
    std::vector<double> t0, nta;
    bool tie;
    double gap;  // of t0_plain against nta_plain, where it matters
  };
  for (const Case& c : {Case{t0, nta, true, 0}, Case{{100, 300, 300, 500, 500}, {320, 285, 285, 475, 475}, false,
                                                      300.0 / 285 - 1}}) {
    const std::vector<Variant> variants = {fake("t0_plain", one(Prefetch::t0)), fake("nta_plain", one(Prefetch::nta))};
    const auto verdict = decide(variants, measured({c.t0, c.nta}));
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->ranking, (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(verdict->prefetch.chosen, 0u);
    EXPECT_EQ(verdict->prefetch.rival, 1u);
    EXPECT_EQ(verdict->prefetch.versus.tie(), c.tie) << verdict->prefetch.versus.gap;
    if (!c.tie) {
      EXPECT_NEAR(verdict->prefetch.versus.gap, c.gap, 1e-9);
    }
    EXPECT_EQ(verdict->settings, Settings{});
  }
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

// The one check of the report's wording: a run with an excluded variant, a
// tie kept at the default and a clear gain, each round's rates fixed.
TEST(Advise, TheReportOnStandardError) {
  const std::vector<Variant> variants = {fake("t0_plain", one(Prefetch::t0)), fake("nta_plain", one(Prefetch::nta)),
                                         fake("t0_bmi2", one(Prefetch::t0, true), Fault::wrong_nonce_1),
                                         fake("lanes_2", two, Fault::none, 2)};
  const std::map<std::string, std::vector<double>> rounds = {
      {"t0_plain", {100, 110, 90}}, {"nta_plain", {101, 111, 91}}, {"lanes_2", {150, 160, 140}}};
  std::map<std::string, std::size_t> calls;
  const Meter meter = [&](const Variant& v, Seconds) -> std::expected<Sample, std::string> {
    const auto& r = rounds.at(v.name);
    return Sample{1000, 1000 / r[calls[v.name]++ % r.size()]};
  };
  const Advice advice = advise(variants, 1s, meter, {}, 2, 2);
  ASSERT_TRUE(advice.verdict);
  EXPECT_EQ(advice.verdict->settings, (Settings{2, Prefetch::t0, false}));
  Digest wrong = known_digest(1);
  wrong[31] ^= 0x80;
  const std::string why = "wrong digest: nonce 1 gave " + to_hex(wrong) + ", not " + to_hex(known_digest(1));
  EXPECT_TRUE(advice.report.starts_with("vel-pow-tune: warning: t0_bmi2 gives a " + why +
                                        ": it is neither measured nor recommended\n"
                                        "checked: 3 of 4 variants give the known digests of the fork header at "
                                        "nonces 0 and 1\n"
                                        "measured: 13 rounds, each giving every variant a 25 ms slice"))
      << advice.report;
  // The table, each decision and the settings, as users read them.
  EXPECT_TRUE(advice.report.ends_with(
      "\n\n"
      "variant    VESKA_ settings            hashes/s  spread  vs default\n"
      "lanes_2    BATCH_LANES=2                 150.0    9.9%       1.500\n"
      "nta_plain  LANES=1 PREFETCH=3 BMI2=0     101.0   14.7%       1.010\n"
      "t0_plain   LANES=1 PREFETCH=1 BMI2=0     100.0   14.8%       1.000\n"
      "t0_bmi2    LANES=1 PREFETCH=1 BMI2=1  excluded: " + why + "\n"
      "\n"
      "spread: scaled median absolute deviation of the rounds; vs default: median of the per-round ratios to "
      "the default (vel-pow with no VESKA_ variable)\n"
      "BMI2: nothing measured to hold against nta_plain: VESKA_BMI2=0\n"
      "prefetch: t0_plain -1.0% against nta_plain (noise ±2.0%), within the noise: VESKA_PREFETCH=1\n"
      "lanes: lanes_2 +50.0% against t0_plain (noise ±4.9%): VESKA_LANES=2 VESKA_BATCH_LANES=2\n"
      "recommended (on standard output): VESKA_LANES=2 VESKA_BATCH_LANES=2 VESKA_PREFETCH=1 VESKA_BMI2=0\n"
      "library: lanes_2 +50.0% against t0_plain (noise ±4.9%): flags 0\n"
      "recommended for libvelpow contexts: velpow_ctx_new(&ctx, 0), which runs 2 lanes here\n"))
      << advice.report;
}

}  // namespace
}  // namespace velpow::tune
