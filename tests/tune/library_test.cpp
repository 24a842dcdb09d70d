// The variants as the program builds them over the real libvelpow.

#include <gtest/gtest.h>
#include <velpow.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "emulation.hpp"
#include "tune/advisor.hpp"

namespace velpow::tune {
namespace {

using namespace std::chrono_literals;
using pow::Prefetch;

bool library_runs_bmi2() {
  velpow_ctx* ctx = nullptr;
  EXPECT_EQ(velpow_ctx_new(&ctx, VELPOW_BMI2), VELPOW_OK);
  const bool bmi2 = std::string(velpow_ctx_kernel(ctx)).ends_with("_bmi2");
  velpow_ctx_free(ctx);
  return bmi2;
}

TEST(LibraryVariants, EachKernelOnceUnderTheSettingsThatSelectIt) {
  const auto lib = library_variants();
  ASSERT_TRUE(lib) << lib.error();
  const bool bmi2 = library_runs_bmi2();

  std::vector<std::string> names;
  for (const Variant& v : lib->variants) names.push_back(v.name);
  std::vector<std::string> expected = {"t0_plain", "none_plain", "t1_plain", "nta_plain"};
  if (bmi2) expected.insert(expected.end(), {"t0_bmi2", "none_bmi2", "nta_bmi2"});
  // Every batch width the library builds, each hashing as many headers per
  // call as its contexts say they run.
  std::map<std::string, Settings> settings = {
      {"t0_plain", {1, Prefetch::t0, false}}, {"none_plain", {1, Prefetch::none, false}},
      {"t1_plain", {1, Prefetch::t1, false}}, {"nta_plain", {1, Prefetch::nta, false}},
      {"t0_bmi2", {1, Prefetch::t0, true}},   {"none_bmi2", {1, Prefetch::none, true}},
      {"nta_bmi2", {1, Prefetch::nta, true}}};
  ASSERT_GE(velpow_max_lanes(), 2u);
  for (unsigned lanes = 2; lanes <= velpow_max_lanes(); ++lanes) {
    expected.push_back("lanes_" + std::to_string(lanes));
    settings[expected.back()] = {lanes, Prefetch::t0, false};
  }
  EXPECT_EQ(names, expected);
  for (const Variant& v : lib->variants) {
    EXPECT_EQ(v.settings, settings.at(v.name)) << v.name;
    EXPECT_EQ(v.hashes_per_call, v.settings.lanes) << v.name;
    EXPECT_TRUE(verify(v)) << v.name;
  }
  EXPECT_EQ(lib->variants.front().settings, Settings{});
  velpow_ctx* ctx = nullptr;
  ASSERT_EQ(velpow_ctx_new(&ctx, 0), VELPOW_OK);
  EXPECT_EQ(lib->default_lanes, velpow_ctx_lanes(ctx));
  velpow_ctx_free(ctx);

}

// The program's meter over real kernels on every core, each slice on fresh
// contexts: at least one call per worker and slice, CPU time counted, a
// batch counting its lanes; the digests stay right on every new context.
TEST(LibraryVariants, FreshContextsHash) {
  if (velpow::testing::under_emulation()) GTEST_SKIP() << velpow::testing::measuring_under_emulation;
  const std::vector<int> cpus = usable_cpus();
  auto lib = library_variants();
  ASSERT_TRUE(lib) << lib.error();
  const Meter meter = slice_meter(cpus);
  for (int round = 0; round < 3; ++round) {
    for (const Variant& v : lib->variants) {
      EXPECT_TRUE(verify(v)) << v.name;
      const auto sample = meter(v, 1ms);
      ASSERT_TRUE(sample) << sample.error();
      EXPECT_GE(sample->hashes, v.hashes_per_call * cpus.size());
      EXPECT_EQ(sample->hashes % v.hashes_per_call, 0u);
      EXPECT_GT(sample->cpu_seconds, 0);
    }
  }
}

// A kernel gone wrong, injected into the real variants: the whole run, from
// verification to the printed settings, must pass over it however fast it
// is. Rates here come from a meter that favours the broken ones.
TEST(LibraryVariants, AKernelWithWrongDigestsIsNeverRecommended) {
  auto lib = library_variants();
  ASSERT_TRUE(lib) << lib.error();
  const auto spoil = [](Variant& v) {
    v.make = [inner = v.make]() -> std::expected<HashFn, std::string> {
      auto hash = inner();
      if (!hash) return hash;
      return [hash = *hash](std::uint32_t first, std::span<Digest> out) {
        auto done = hash(first, out);
        for (Digest& d : out) d[0] ^= 1;
        return done;
      };
    };
  };
  std::vector<std::string> timed;
  const Meter meter = [&](const Variant& v, Seconds) -> std::expected<Sample, std::string> {
    timed.push_back(v.name);
    return Sample{100, v.name == "nta_plain" ? 1.0 : 0.1};
  };
  for (Variant& v : lib->variants) {
    if (v.name != "nta_plain") spoil(v);
  }
  const Advice advice = advise(lib->variants, 1s, meter);
  ASSERT_TRUE(advice.verdict) << advice.verdict.error();
  EXPECT_EQ(advice.verdict->settings, (Settings{1, Prefetch::nta, false}));
  EXPECT_EQ(std::set<std::string>(timed.begin(), timed.end()), std::set<std::string>{"nta_plain"});
  for (const Variant& v : lib->variants) {
    if (v.name == "nta_plain") continue;
    EXPECT_NE(advice.report.find("vel-pow-tune: warning: " + v.name + " gives a wrong digest: nonce "),
              std::string::npos)
        << v.name << "\n"
        << advice.report;
  }

  spoil(*std::ranges::find(lib->variants, "nta_plain", &Variant::name));
  const Advice none = advise(lib->variants, 1s, meter);
  EXPECT_FALSE(none.verdict);
  EXPECT_EQ(none.verdict.error(), "no variant gives the known digests: nothing to recommend");
}

}  // namespace
}  // namespace velpow::tune
