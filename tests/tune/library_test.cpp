// The variants as the program builds them over the real libvelpow.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>

#include "emulation.hpp"
#include "tune/library.hpp"

namespace velpow::tune {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_EQ(lib->bmi2_kernels, bmi2);

  std::vector<std::string> names;
  for (const Variant& v : lib->variants) names.push_back(v.name);
  std::vector<std::string> expected = {"t0_plain", "none_plain", "t1_plain", "nta_plain"};
  if (bmi2) expected.insert(expected.end(), {"t0_bmi2", "none_bmi2", "nta_bmi2"});
  expected.push_back("two_lane");
  EXPECT_EQ(names, expected);
  EXPECT_EQ(lib->slots->size(), lib->variants.size());

  const std::map<std::string, Settings> settings = {
      {"t0_plain", {1, 1, false}}, {"none_plain", {1, 0, false}}, {"t1_plain", {1, 2, false}},
      {"nta_plain", {1, 3, false}}, {"t0_bmi2", {1, 1, true}},     {"none_bmi2", {1, 0, true}},
      {"nta_bmi2", {1, 3, true}},   {"two_lane", {2, 1, false}}};
  for (const Variant& v : lib->variants) {
    EXPECT_EQ(v.settings, settings.at(v.name)) << v.name;
    EXPECT_EQ(v.hashes_per_call, v.name == "two_lane" ? 2u : 1u) << v.name;
    EXPECT_TRUE(verify(v)) << v.name;
  }
  EXPECT_TRUE(is_default(lib->variants.front()));

  // The flag pair without a kernel of its own is named, and so is a
  // processor where BMI2 changes nothing.
  const std::string joined = [&] {
    std::string all;
    for (const auto& n : lib->notes) all += n + "\n";
    return all;
  }();
  if (bmi2) {
    EXPECT_NE(joined.find("VESKA_PREFETCH=2 VESKA_BMI2=1 runs t0_bmi2, the kernel of VESKA_PREFETCH=1 VESKA_BMI2=1"),
              std::string::npos)
        << joined;
  } else {
    EXPECT_NE(joined.find("runs no BMI2 kernel"), std::string::npos) << joined;
  }
}

// The program's meter over real kernels, each slice on a fresh context as
// the advisor runs them: at least one call per slice, CPU time counted, the
// batch counting two hashes per call; the digests stay right on every new
// context, and every context is counted once in the huge-page tally.
TEST(LibraryVariants, RenewedContextsHashAndAreCountedOnce) {
  auto lib = library_variants();
  ASSERT_TRUE(lib) << lib.error();
  const Meter meter = slice_meter(1ms, lib->variants.size());
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < lib->variants.size(); ++i) {
      const Variant& v = lib->variants[i];
      ASSERT_TRUE(v.renew);
      const auto renewed = v.renew();
      ASSERT_TRUE(renewed) << renewed.error();
      EXPECT_TRUE(verify(v)) << v.name;
      const auto sample = meter(v, i);
      ASSERT_TRUE(sample) << sample.error();
      EXPECT_GE(sample->hashes, v.hashes_per_call);
      EXPECT_EQ(sample->hashes % v.hashes_per_call, 0u);
      EXPECT_GT(sample->cpu_seconds, 0);
    }
  }
  const auto tallies = lib->finish();
  ASSERT_EQ(tallies.size(), lib->variants.size());
  const bool thp = std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled");
  const bool advice_followed = !velpow::testing::under_emulation();
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    EXPECT_TRUE(tallies[i].known);
    EXPECT_EQ(tallies[i].tables, 4u) << lib->variants[i].name;  // the first context and three renewals
    if (thp && advice_followed) {
      EXPECT_EQ(tallies[i].advised, 4u) << lib->variants[i].name;
    }
    EXPECT_LE(tallies[i].backed, tallies[i].advised);
  }
  std::array<Digest, 2> out{};
  EXPECT_FALSE(lib->variants[0].hash(0, std::span(out).first(1)));  // given up
  if (!advice_followed) GTEST_SKIP() << "the count of advised tables: qemu-user ignores huge-page advice";
}

}  // namespace
}  // namespace velpow::tune
