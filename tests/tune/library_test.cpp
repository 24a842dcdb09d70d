// The variants as the program builds them over the real libvelpow.

#include <gtest/gtest.h>
#include <velpow.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "emulation.hpp"
#include "pow/kernels.hpp"
#include "tune/program.hpp"

namespace velpow::tune {
namespace {

using namespace std::chrono_literals;
using pow::Prefetch;

bool library_runs_bmi2() {
  velpow_ctx* ctx = nullptr;
  EXPECT_EQ(velpow_ctx_new(&ctx, VELPOW_BMI2), VELPOW_OK);
  const std::string_view kernel = velpow_ctx_kernel(ctx);
  const bool bmi2 =
      std::ranges::any_of(velpow::pow::kernel_variants, [&](const auto& k) { return k.bmi2 && k.name == kernel; });
  velpow_ctx_free(ctx);
  return bmi2;
}

TEST(LibraryVariants, EachKernelOnceUnderTheSettingsThatSelectIt) {
  const auto lib = library_variants();
  ASSERT_TRUE(lib) << lib.error();
  // Every kernel the library may run here, and every batch width it builds,
  // each hashing as many headers per call as its contexts say they run.
  std::map<std::string, Settings> expected;
  for (const pow::KernelVariant& k : pow::kernel_variants) {
    if (!k.bmi2 || library_runs_bmi2()) expected[std::string(k.name)] = {1, k.prefetch, k.bmi2};
  }
  ASSERT_GE(velpow_max_lanes(), 2u);
  for (unsigned lanes = 2; lanes <= velpow_max_lanes(); ++lanes) {
    expected["lanes_" + std::to_string(lanes)] = {lanes, Prefetch::t0, false};
  }
  std::map<std::string, Settings> got;
  for (const Variant& v : lib->variants) {
    EXPECT_TRUE(got.emplace(v.name, v.settings).second) << v.name << " twice";
    EXPECT_EQ(v.hashes_per_call, v.settings.lanes) << v.name;
    EXPECT_TRUE(verify(v)) << v.name;
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(lib->variants.front().name, pow::default_kernel.name);
  EXPECT_EQ(lib->variants.front().settings, Settings{});
  velpow_ctx* ctx = nullptr;
  ASSERT_EQ(velpow_ctx_new(&ctx, 0), VELPOW_OK);
  EXPECT_EQ(lib->default_lanes, velpow_ctx_lanes(ctx));
  velpow_ctx_free(ctx);
}

// The program's meter over real kernels on every core, each slice on fresh
// contexts: a rate for every slice; the digests stay right on every new
// context.
TEST(LibraryVariants, FreshContextsHash) {
  if (velpow::testing::under_emulation()) GTEST_SKIP() << velpow::testing::measuring_under_emulation;
  const std::vector<int> cpus = usable_cpus();
  auto lib = library_variants();
  ASSERT_TRUE(lib) << lib.error();
  const Meter meter = slice_meter(cpus);
  for (int round = 0; round < 3; ++round) {
    for (const Variant& v : lib->variants) {
      EXPECT_TRUE(verify(v)) << v.name;
      const auto rate = meter(v, 1ms);
      ASSERT_TRUE(rate) << rate.error();
      EXPECT_GT(*rate, 0);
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
  Seconds now{0};
  const Clock clock = [&] { return now; };
  const Meter meter = [&](const Variant& v, Seconds slice) -> std::expected<double, std::string> {
    timed.push_back(v.name);
    now += slice;
    return v.name == "nta_plain" ? 100 : 1000;
  };
  for (Variant& v : lib->variants) {
    if (v.name != "nta_plain") spoil(v);
  }
  const Pass pass = run_pass(lib->variants, 1s, meter, {}, 0, clock);
  ASSERT_TRUE(pass.verdict) << pass.verdict.error();
  EXPECT_EQ(pass.verdict->settings, (Settings{1, Prefetch::nta, false}));
  EXPECT_EQ(std::set<std::string>(timed.begin(), timed.end()), std::set<std::string>{"nta_plain"});
  for (std::size_t i = 0; i < lib->variants.size(); ++i) {
    if (lib->variants[i].name == "nta_plain") continue;
    EXPECT_TRUE(pass.outcomes[i].excluded.value_or("").starts_with("wrong digest: nonce ")) << lib->variants[i].name;
  }

  spoil(*std::ranges::find(lib->variants, "nta_plain", &Variant::name));
  const Pass none = run_pass(lib->variants, 1s, meter, {}, 0, clock);
  EXPECT_FALSE(none.verdict);
  EXPECT_EQ(none.verdict.error(), "no variant gives the known digests: nothing to recommend");
}

}  // namespace
}  // namespace velpow::tune
