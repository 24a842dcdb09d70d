// The advisor's core with variants and meters made here: broken kernels,
// rates of a chosen shape and noise, so that every verdict is reproducible.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tune/advisor.hpp"
#include "tune/machine.hpp"
#include "tune/options.hpp"
#include "tune/report.hpp"

namespace velpow::tune {
namespace {

using namespace std::chrono_literals;

enum class Fault { none, wrong_nonce_0, wrong_nonce_1, library_error };

// A variant that gives the known digests (or breaks as told). Nonces other
// than 0 and 1 get a made-up digest; the fake meters never ask for them.
Variant fake(std::string name, Settings settings, Fault fault = Fault::none, std::size_t per_call = 1) {
  HashFn hash = [fault](std::uint32_t first, std::span<Digest> out) -> std::expected<void, std::string> {
    if (fault == Fault::library_error) return std::unexpected("internal error");
    for (std::size_t k = 0; k < out.size(); ++k) {
      const std::uint32_t nonce = first + static_cast<std::uint32_t>(k);
      out[k] = nonce < known_digests().size() ? known_digests()[nonce].digest : Digest{};
      if ((fault == Fault::wrong_nonce_0 && nonce == 0) || (fault == Fault::wrong_nonce_1 && nonce == 1)) {
        out[k][31] ^= 0x80;
      }
    }
    return {};
  };
  return {std::move(name), settings, per_call, std::move(hash)};
}

Settings one(unsigned prefetch, bool bmi2 = false) { return {1, prefetch, bmi2}; }
const Settings two{2, 1, false};

// The variants of a processor with BMI2, as the program lists them.
std::vector<Variant> full_set(const std::map<std::string, Fault>& faults = {}) {
  const auto f = [&](const std::string& name) { return faults.contains(name) ? faults.at(name) : Fault::none; };
  return {fake("t0_plain", one(1), f("t0_plain")),        fake("none_plain", one(0), f("none_plain")),
          fake("t1_plain", one(2), f("t1_plain")),        fake("nta_plain", one(3), f("nta_plain")),
          fake("t0_bmi2", one(1, true), f("t0_bmi2")),    fake("none_bmi2", one(0, true), f("none_bmi2")),
          fake("nta_bmi2", one(3, true), f("nta_bmi2")),  fake("two_lane", two, f("two_lane"), 2)};
}

// A meter whose rate for each variant is fixed by name, times a machine load
// that changes from round to round (the same for every variant within a
// round, as interleaving intends), plus a per-variant wobble. It records
// every call.
struct FakeMeter {
  std::map<std::string, double> rate;
  double load_swing = 0;  // relative, alternating between rounds
  double wobble = 0;      // relative, alternating per call of a variant
  std::vector<std::string> calls;  // variant names

  MeterFactory factory() {
    return [this](const Plan&, std::size_t variants) -> Meter {
      return [this, variants](const Variant& v, std::size_t) -> std::expected<Sample, std::string> {
        const std::size_t n = std::count(calls.begin(), calls.end(), v.name);
        const std::size_t round = calls.size() / variants;
        calls.push_back(v.name);
        const double load = 1 + load_swing * std::sin(static_cast<double>(round));
        const double jitter = 1 + (n % 2 == 0 ? wobble : -wobble);
        const double r = rate.at(v.name) * load * jitter;
        return Sample{1000, 1000 / r};
      };
    };
  }
};

std::vector<std::string> recommend(std::span<const Variant> variants, FakeMeter& meter,
                                   std::chrono::seconds budget = 20s) {
  const Assessment a = assess(variants, budget, meter.factory());
  const auto verdict = decide(variants, usable_rates(a.outcomes));
  if (!verdict) return {"error: " + verdict.error()};
  return settings_lines(verdict->settings);
}

std::vector<std::string> lines_for(Settings s) { return settings_lines(s); }

TEST(Verify, AcceptsTheKnownDigestsAndNamesTheWrongNonce) {
  struct Case {
    Variant variant;
    std::string error;  // "" when it passes
  };
  const std::vector<Case> cases = {
      {fake("one", one(1)), ""},
      {fake("batch", two, Fault::none, 2), ""},
      {fake("one", one(1), Fault::wrong_nonce_0), "nonce 0 gave 8d90c6bb"},
      {fake("one", one(1), Fault::wrong_nonce_1), "nonce 1 gave 8464a86b"},
      {fake("batch", two, Fault::wrong_nonce_1, 2), "nonce 1 gave 8464a86b"},
      {fake("one", one(1), Fault::library_error), "internal error"},
      {corrupted(fake("one", one(1))), "nonce 0 gave 8c90c6bb"},
      {corrupted(fake("batch", two, Fault::none, 2)), "nonce 0 gave 8c90c6bb"},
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
  // The known digests themselves, and the header they belong to.
  EXPECT_EQ(to_hex(known_digests()[0].digest), "8d90c6bb6c7280e332c0d38eb67d0cef673282382b040a266cc752e77989d141");
  EXPECT_EQ(to_hex(known_digests()[1].digest), "8464a86b0da746e7c5eac65e402dbecaed0ea7b35d2acc78f0c84433f5ed10d5");
  const auto header = probe_header(0x01020304);
  EXPECT_EQ(to_hex({header.data(), 4}), "0000830e");
  EXPECT_EQ(to_hex({header.data() + 112, 4}), "01020304");
  EXPECT_EQ(std::count(header.begin(), header.end(), 0), 148 - 2 - 4);
}

// The reason for verifying at all: the fastest variants here give wrong
// digests; they must be neither measured nor ranked nor printed.
TEST(Assess, WrongDigestVariantsAreNeverMeasuredNorRecommended) {
  const auto variants =
      full_set({{"t1_plain", Fault::wrong_nonce_1}, {"two_lane", Fault::wrong_nonce_0}, {"nta_bmi2", Fault::none}});
  FakeMeter meter;
  meter.rate = {{"t0_plain", 100}, {"none_plain", 90}, {"t1_plain", 500}, {"nta_plain", 95},
                {"t0_bmi2", 100},  {"none_bmi2", 90},  {"nta_bmi2", 95},  {"two_lane", 900}};
  const Assessment a = assess(variants, 20s, meter.factory());
  for (const std::size_t broken : {2u, 7u}) {
    EXPECT_EQ(std::count(meter.calls.begin(), meter.calls.end(), variants[broken].name), 0) << variants[broken].name;
    ASSERT_TRUE(a.outcomes[broken].excluded);
    EXPECT_TRUE(a.outcomes[broken].excluded->starts_with("wrong digest: nonce ")) << *a.outcomes[broken].excluded;
    EXPECT_TRUE(a.outcomes[broken].rates.empty());
    EXPECT_FALSE(a.outcomes[broken].verified);
  }
  const auto verdict = decide(variants, usable_rates(a.outcomes));
  ASSERT_TRUE(verdict);
  EXPECT_EQ(std::count(verdict->ranking.begin(), verdict->ranking.end(), 2u), 0);
  EXPECT_EQ(std::count(verdict->ranking.begin(), verdict->ranking.end(), 7u), 0);
  EXPECT_EQ(settings_lines(verdict->settings), lines_for(default_settings));

  // The table still shows them, as excluded.
  const std::vector<HugePageTally> pages(variants.size(), HugePageTally{true, 24, 24, 24});
  const std::string table = format_table(variants, a.outcomes, pages, *verdict);
  EXPECT_NE(table.find("t1_plain    LANES=1 PREFETCH=2 BMI2=0  excluded: wrong digest: nonce 1"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("two_lane    LANES=2                    excluded: wrong digest: nonce 0"),
            std::string::npos)
      << table;
}

TEST(Assess, AVariantThatFailsWhileMeasuringIsDroppedFromThenOn) {
  const std::vector<Variant> variants = {fake("t0_plain", one(1)), fake("nta_plain", one(3))};
  std::size_t nta_calls = 0;
  const MeterFactory factory = [&](const Plan&, std::size_t) -> Meter {
    return [&](const Variant& v, std::size_t) -> std::expected<Sample, std::string> {
      if (v.name == "nta_plain" && ++nta_calls == 2) return std::unexpected("memory could not be obtained");
      return Sample{10, v.name == "nta_plain" ? 0.01 : 0.1};  // nta ten times faster while it lasts
    };
  };
  const Assessment a = assess(variants, 20s, factory);
  EXPECT_EQ(nta_calls, 2u);
  EXPECT_EQ(a.outcomes[1].excluded, "failed while measuring: memory could not be obtained");
  EXPECT_EQ(a.outcomes[0].rates.size(), a.plan.rounds);
  const auto verdict = decide(variants, usable_rates(a.outcomes));
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->one_lane, 0u);
}

TEST(Assess, NothingToRecommendWithoutAOneLaneVariant) {
  FakeMeter meter;
  meter.rate = {{"two_lane", 300}};
  const std::vector<Variant> variants = {fake("t0_plain", one(1), Fault::wrong_nonce_0),
                                         fake("two_lane", two, Fault::none, 2)};
  EXPECT_EQ(recommend(variants, meter), std::vector<std::string>{"error: no one-lane variant gave the known digests"});
}

TEST(Measure, EveryRoundMeasuresEveryVariantOnceInAChangingOrder) {
  const auto variants = full_set();
  FakeMeter meter;
  for (const auto& v : variants) meter.rate[v.name] = 100;
  const Plan plan{10ms, 12};
  std::vector<std::size_t> progress;
  const Measurements m = measure(variants, plan, meter.factory()(plan, variants.size()),
                                 [&](std::size_t done, std::size_t total) {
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
  EXPECT_EQ(m.rounds, plan.rounds);
  for (const auto& rates : m.rates) EXPECT_EQ(rates.size(), plan.rounds);
  ASSERT_EQ(progress.size(), meter.calls.size());
  EXPECT_EQ(progress.back(), meter.calls.size());
}

// The budget pays for everything between slices too: a round that would not
// fit is not started, but three always run. (A one-nanosecond budget is
// spent by any three rounds; an hour by none of these instant ones.)
TEST(Measure, StopsBeforeARoundThatWouldOverrunTheBudgetButRunsThree) {
  const auto variants = full_set();
  for (const auto& [budget, rounds] : {std::pair{std::chrono::duration<double>(1e-9), 3u},
                                      std::pair{std::chrono::duration<double>(3600), 12u}}) {
    FakeMeter meter;
    for (const auto& v : variants) meter.rate[v.name] = 100;
    const Plan plan{10ms, 12, budget};
    std::size_t last_done = 0;
    const Measurements m = measure(variants, plan, meter.factory()(plan, variants.size()),
                                   [&](std::size_t done, std::size_t) { last_done = done; });
    EXPECT_EQ(m.rounds, rounds);
    for (const auto& r : m.rates) EXPECT_EQ(r.size(), rounds);
    EXPECT_EQ(last_done, 12 * variants.size());  // the progress display ends at 100%
  }
}

// Fresh scratch before every slice, outside the timing; a variant whose
// scratch cannot be renewed is dropped like one whose hashing fails.
TEST(Measure, RenewsEachVariantsScratchBeforeEverySlice) {
  std::vector<std::string> events;
  std::vector<Variant> variants = {fake("t0_plain", one(1)), fake("nta_plain", one(3))};
  variants[0].renew = [&]() -> std::expected<void, std::string> {
    events.push_back("renew t0_plain");
    return {};
  };
  std::size_t nta_renewals = 0;
  variants[1].renew = [&]() -> std::expected<void, std::string> {
    events.push_back("renew nta_plain");
    if (++nta_renewals == 3) return std::unexpected("cannot make a libvelpow context: memory could not be obtained");
    return {};
  };
  const Plan plan{10ms, 5};
  const Meter meter = [&](const Variant& v, std::size_t) -> std::expected<Sample, std::string> {
    events.push_back("slice " + v.name);
    return Sample{10, 0.1};
  };
  const Measurements m = measure(variants, plan, meter);
  EXPECT_EQ(std::count(events.begin(), events.end(), "renew t0_plain"), 5);
  EXPECT_EQ(std::count(events.begin(), events.end(), "slice t0_plain"), 5);
  EXPECT_EQ(std::count(events.begin(), events.end(), "renew nta_plain"), 3);
  EXPECT_EQ(std::count(events.begin(), events.end(), "slice nta_plain"), 2);
  for (std::size_t k = 0; k < events.size(); ++k) {
    if (events[k].starts_with("slice ")) {
      ASSERT_GT(k, 0u);
      EXPECT_EQ(events[k - 1], "renew " + events[k].substr(6));
    }
  }
  EXPECT_EQ(m.rates[0].size(), 5u);
  EXPECT_EQ(m.failures[1], "cannot make a libvelpow context: memory could not be obtained");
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

// Rates where every round is slower or faster for all variants alike: the
// paired comparison sees through the load, a comparison of medians would not.
TEST(Compare, PairsRoundsSoThatTheMachinesLoadCancels) {
  std::vector<double> base;
  for (int r = 0; r < 20; ++r) base.push_back(100 * (r % 2 == 0 ? 0.7 : 1.3));
  std::vector<double> faster;
  for (const double b : base) faster.push_back(b * 1.05);
  const Comparison c = compare(faster, base, 1, 0);
  EXPECT_NEAR(c.gap, 0.05, 1e-9);
  EXPECT_DOUBLE_EQ(c.noise, min_noise);
  EXPECT_FALSE(c.tie());
  EXPECT_TRUE(compare(base, base, 0, 0).tie());

  // Scatter of the ratio itself widens the margin.
  std::vector<double> noisy;
  for (std::size_t r = 0; r < base.size(); ++r) noisy.push_back(base[r] * (r % 2 == 0 ? 1.30 : 0.86));
  const Comparison wide = compare(noisy, base, 1, 0);
  EXPECT_GT(wide.noise, 0.10);
  EXPECT_TRUE(wide.tie()) << wide.gap << " ± " << wide.noise;
}

// Decisions with made-up rates. The default and the nearer-to-default win
// every tie; only a clear gain changes a setting.
TEST(Decide, ChangesASettingOnlyForAGainBeyondTheNoise) {
  struct Case {
    const char* what;
    std::map<std::string, double> rates;
    double wobble;
    std::map<std::string, Fault> faults;
    std::vector<std::string> expected;
    std::string why;  // a line of the reasoning
  };
  const std::map<std::string, double> plain = {{"t0_plain", 178}, {"none_plain", 160}, {"t1_plain", 125},
                                               {"nta_plain", 170}, {"t0_bmi2", 178},   {"none_bmi2", 160},
                                               {"nta_bmi2", 170},  {"two_lane", 305}};
  const auto with = [&](std::map<std::string, double> changes) {
    auto r = plain;
    for (const auto& [k, v] : changes) r[k] = v;
    return r;
  };
  const std::vector<Case> cases = {
      {"batch clearly ahead", plain, 0.01, {}, {"VESKA_LANES=2", "VESKA_PREFETCH=1", "VESKA_BMI2=0"},
       "two lanes: two_lane beats t0_plain by 71.3% (noise ±2.0%): use it\n"},
      {"batch slower", with({{"two_lane", 150}}), 0.01, {}, {"VESKA_LANES=1", "VESKA_PREFETCH=1", "VESKA_BMI2=0"},
       "two lanes: two_lane is 15.7% slower than t0_plain (noise ±2.0%): keep one lane\n"},
      {"batch within noise", with({{"two_lane", 179}}), 0.01, {},
       {"VESKA_LANES=1", "VESKA_PREFETCH=1", "VESKA_BMI2=0"},
       "two lanes: two_lane and t0_plain within 0.6% (noise ±2.0%), treat as a tie: keep one lane (the default)\n"},
      {"BMI2 a hair faster", with({{"t0_bmi2", 179.5}, {"two_lane", 150}}), 0.01, {},
       {"VESKA_LANES=1", "VESKA_PREFETCH=1", "VESKA_BMI2=0"},
       "one lane: t0_bmi2 and t0_plain within 0.8% (noise ±2.0%), treat as a tie: keep t0_plain (the default)\n"},
      {"default fastest", with({{"t0_bmi2", 170}, {"two_lane", 150}}), 0.01, {},
       {"VESKA_LANES=1", "VESKA_PREFETCH=1", "VESKA_BMI2=0"},
       "one lane: the default t0_plain has the highest median, 4.7% ahead of nta_plain (noise ±2.0%): keep it\n"},
      {"NTA clearly faster", with({{"nta_plain", 200}, {"two_lane", 150}}), 0.01, {},
       {"VESKA_LANES=1", "VESKA_PREFETCH=3", "VESKA_BMI2=0"},
       "one lane: nta_plain beats the default t0_plain by 12.4% (noise ±2.0%): use it\n"},
      {"NTA faster, the rounds scatter in step", with({{"nta_plain", 190}, {"two_lane", 150}}), 0.25, {},
       {"VESKA_LANES=1", "VESKA_PREFETCH=3", "VESKA_BMI2=0"}, "one lane: nta_plain beats the default"},
      {"two tied winners: the nearer one", with({{"nta_bmi2", 200}, {"t0_bmi2", 199}, {"two_lane", 150}}), 0.01, {},
       {"VESKA_LANES=1", "VESKA_PREFETCH=1", "VESKA_BMI2=1"},
       "one lane: nta_bmi2 and t0_bmi2 within 0.5% (noise ±2.0%), treat as a tie: keep t0_bmi2 (nearer the "
       "default)\n"},
      {"default broken: fastest verified", with({{"two_lane", 150}}), 0.01, {{"t0_plain", Fault::wrong_nonce_1}},
       {"VESKA_LANES=1", "VESKA_PREFETCH=1", "VESKA_BMI2=1"},
       "one lane: t0_bmi2 has the highest median, 4.7% ahead of nta_plain (noise ±2.0%), and the default was not "
       "measured: use it\n"},
      {"batch broken", with({{"two_lane", 900}}), 0.01, {{"two_lane", Fault::wrong_nonce_1}},
       {"VESKA_LANES=1", "VESKA_PREFETCH=1", "VESKA_BMI2=0"}, "two lanes: the batch was not measured: keep one lane\n"},
  };
  for (const Case& c : cases) {
    FakeMeter meter;
    meter.rate = c.rates;
    meter.load_swing = 0.3;
    meter.wobble = c.wobble;
    const auto variants = full_set(c.faults);
    const Assessment a = assess(variants, 20s, meter.factory());
    const auto verdict = decide(variants, usable_rates(a.outcomes));
    ASSERT_TRUE(verdict) << c.what;
    EXPECT_EQ(settings_lines(verdict->settings), c.expected) << c.what;
    const std::string reasoning = format_reasoning(variants, a.outcomes, *verdict);
    EXPECT_NE(reasoning.find(c.why), std::string::npos) << c.what << "\n" << reasoning;
    std::string summary;
    for (const auto& line : c.expected) summary += " " + line;
    EXPECT_NE(reasoning.find("recommended (on standard output):" + summary + "\n"), std::string::npos) << reasoning;
  }
}

// "NTA faster, the rounds scatter in step" above recommends NTA because the
// scatter hits every variant of a round alike; out of step between the two,
// a 6% lead in 20 rounds of ±25% scatter is no evidence.
TEST(Decide, ALeadInsideTheScatterKeepsTheDefault) {
  const std::vector<Variant> variants = {fake("t0_plain", one(1)), fake("nta_plain", one(3))};
  std::vector<double> t0;
  std::vector<double> nta;
  for (int r = 0; r < 20; ++r) {
    t0.push_back(178 * (r % 2 == 0 ? 1.25 : 0.75));
    nta.push_back(189 * (r % 2 == 0 ? 0.75 : 1.25));
  }
  const std::vector<std::optional<std::vector<double>>> rates = {t0, nta};
  const auto verdict = decide(variants, rates);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->one_lane, 0u);
  ASSERT_TRUE(verdict->one_lane_call);
  EXPECT_TRUE(verdict->one_lane_call->tie());
  const std::string reasoning = format_reasoning(
      variants, std::vector<Outcome>{{std::nullopt, t0}, {std::nullopt, nta}}, *verdict);
  EXPECT_NE(reasoning.find("one lane: nta_plain and t0_plain within "), std::string::npos) << reasoning;
  EXPECT_NE(reasoning.find(", treat as a tie: keep t0_plain (the default)"), std::string::npos) << reasoning;
  EXPECT_NE(reasoning.find("best two: nta_plain "), std::string::npos) << reasoning;
}

// Medians can disagree with the rounds: here nta_plain has the higher
// median only thanks to one round, while t0_plain beat it in every other.
TEST(Decide, AMedianLeadThatTheRoundsContradictKeepsTheDefault) {
  const std::vector<Variant> variants = {fake("t0_plain", one(1)), fake("nta_plain", one(3))};
  const std::vector<double> t0 = {100, 300, 300, 500, 500};
  const std::vector<double> nta = {320, 285, 285, 475, 475};
  const std::vector<std::optional<std::vector<double>>> rates = {t0, nta};
  const auto verdict = decide(variants, rates);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->ranking, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(verdict->one_lane, 0u);
  EXPECT_EQ(verdict->settings, default_settings);
  const std::string reasoning =
      format_reasoning(variants, std::vector<Outcome>{{std::nullopt, t0}, {std::nullopt, nta}}, *verdict);
  EXPECT_NE(reasoning.find("one lane: nta_plain has the higher median, but t0_plain was faster round by round, by "
                           "5.0% (noise ±2.0%): keep t0_plain (the default)\n"),
            std::string::npos)
      << reasoning;
}

TEST(SettingsLines, NameEveryVariableWithAValueVelPowAccepts) {
  EXPECT_EQ(settings_lines(default_settings),
            (std::vector<std::string>{"VESKA_LANES=1", "VESKA_PREFETCH=1", "VESKA_BMI2=0"}));
  EXPECT_EQ(settings_lines({2, 3, true}),
            (std::vector<std::string>{"VESKA_LANES=2", "VESKA_PREFETCH=3", "VESKA_BMI2=1"}));
}

TEST(Options, SecondsFromOneToAnHour) {
  const auto parse = [](std::vector<std::string_view> args) { return parse_options(args); };
  EXPECT_EQ(parse({})->seconds, 20s);
  EXPECT_EQ(parse({"--seconds", "1"})->seconds, 1s);
  EXPECT_EQ(parse({"--seconds=3600"})->seconds, 3600s);
  EXPECT_EQ(parse({"--seconds", "007"})->seconds, 7s);
  EXPECT_TRUE(parse({"--help"})->help);
  EXPECT_EQ(parse({"--testing-corrupt", "t0_plain", "--testing-corrupt=two_lane"})->corrupt,
            (std::vector<std::string>{"t0_plain", "two_lane"}));
  for (const std::string_view bad : {"0", "-1", "3601", "abc", "", "1.5", "+5", " 5", "5 ", "99999999999999999999"}) {
    const auto result = parse({"--seconds", bad});
    ASSERT_FALSE(result) << '"' << bad << '"';
    EXPECT_EQ(result.error(),
              "--seconds takes a whole number of seconds from 1 to 3600, not \"" + std::string(bad) + "\"");
  }
  EXPECT_EQ(parse({"--seconds"}).error(), "--seconds needs a value");
  EXPECT_EQ(parse({"--fast"}).error(), "unknown option \"--fast\"");
  EXPECT_EQ(parse({"grind"}).error(), "unexpected argument \"grind\"");
}

TEST(MemoryMap, FindsTheAdvisedMappingsOfANewContextAndTheirHugePages) {
  const std::string before =
      "55d0c0a00000-55d0c0a21000 rw-p 00000000 00:00 0                          [heap]\n"
      "Size:                132 kB\n"
      "AnonHugePages:         0 kB\n"
      "VmFlags: rd wr mr mw me ac sd\n"
      "7f0000200000-7f0000400000 rw-p 00000000 00:00 0 \n"
      "AnonHugePages:      2048 kB\n"
      "THPeligible:    1\n"
      "VmFlags: rd wr mr mw me ac sd hg\n";
  const std::string after = before +
                            "7f1000000000-7f1000200000 rw-p 00000000 00:00 0 \n"
                            "AnonHugePages:      2048 kB\n"
                            "VmFlags: rd wr mr mw me ac sd hg\n"
                            "7f1000200000-7f1000280000 rw-p 00000000 00:00 0 \n"
                            "AnonHugePages:         0 kB\n"
                            "VmFlags: rd wr mr mw me ac sd\n"
                            "7f2000000000-7f2000200000 rw-p 00000000 00:00 0 \n"
                            "AnonHugePages:         0 kB\n"
                            "VmFlags: rd wr mr mw me ac sd hg\n";
  const auto old_maps = parse_smaps(before);
  ASSERT_EQ(old_maps.size(), 2u);
  EXPECT_EQ(old_maps[0].start, 0x55d0c0a00000u);
  EXPECT_EQ(old_maps[0].end, 0x55d0c0a21000u);
  EXPECT_FALSE(old_maps[0].huge_page_advised);
  EXPECT_TRUE(old_maps[1].huge_page_advised);
  EXPECT_EQ(old_maps[1].anon_huge_kb, 2048u);

  // The tables of live contexts are claimed; what is left is the new one's.
  const auto new_maps = parse_smaps(after);
  const std::vector<Range> live = {{0x7f0000200000, 0x7f0000400000}};
  const auto fresh = advised_outside(new_maps, live);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].start, 0x7f1000000000u);
  EXPECT_EQ(fresh[0].end, 0x7f1000200000u);
  EXPECT_EQ(fresh[1].start, 0x7f2000000000u);
  EXPECT_EQ(huge_kb_within(new_maps, std::span(fresh).first(1)), 2048u);
  EXPECT_EQ(huge_kb_within(new_maps, std::span(fresh).last(1)), 0u);
  EXPECT_EQ(huge_kb_within(new_maps, live), 2048u);
  EXPECT_TRUE(advised_outside(old_maps, live).empty());

  struct Case {
    HugePageTally tally;
    const char* text;
  };
  for (const Case& c : {Case{{true, 24, 24, 24}, "yes"}, Case{{true, 24, 24, 0}, "no"},
                        Case{{true, 24, 24, 3}, "3 of 24"}, Case{{true, 24, 0, 0}, "not advised"},
                        Case{{false, 24, 0, 0}, "unknown"}}) {
    EXPECT_EQ(huge_page_text(c.tally), c.text);
  }
}

TEST(Processor, ModelNameFromCpuinfo) {
  EXPECT_EQ(cpuinfo_model_name("processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 9B14\n"
                               "processor\t: 1\nmodel name\t: other\n"),
            "AMD EPYC 9B14");
  EXPECT_EQ(cpuinfo_model_name("processor\t: 0\n"), "");
}

}  // namespace
}  // namespace velpow::tune
