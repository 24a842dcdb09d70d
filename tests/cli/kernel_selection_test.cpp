// The kernel settings as a user meets them: environment values that change
// speed only, and a binary that stays safe on processors without BMI2.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "pow/cpu_features.hpp"
#include "process.hpp"
#include "vectors.hpp"

namespace velpow::testing {
namespace {

const std::string fork_digest = known_digest("fork_height_4_bytes") + "\n";

TEST(KernelSelection, TuningValuesNeverPrintNorChangeTheDigest) {
  struct Case {
    std::optional<std::string> prefetch;
    std::optional<std::string> bmi2;
  };
  const Case cases[] = {
      {"0", "1"}, {"2", "1"}, {"3", "1"}, {"3", std::nullopt}, {"+2", "0"},
      {"4", "true"}, {"256", "01"}, {"-0", ""}, {"", "1 "}, {" 1", " 1"},
      {"\xff", "\xff"}, {"1\xc3(", "1\n"}, {std::string(10000, '9'), "yes"},
  };
  for (const Case& c : cases) {
    const Outcome o = run({.args = {"hash", "0000830e"}, .env = {{"VESKA_PREFETCH", c.prefetch}, {"VESKA_BMI2", c.bmi2}}});
    const std::string shown = "VESKA_PREFETCH=" + c.prefetch.value_or("(unset)").substr(0, 20) +
                              " VESKA_BMI2=" + c.bmi2.value_or("(unset)");
    EXPECT_EQ(o.exit_code, 0) << shown;
    EXPECT_EQ(o.out, fork_digest) << shown;
    EXPECT_EQ(o.err, "") << shown;
  }
}

// VESKA_BMI2=1 asks for the BMI2 kernels; on an emulated processor that
// lacks BMI2 (the emulator raises an illegal instruction for SHRX there) the
// plain kernel must run instead. On an emulated Haswell the BMI2 kernel does
// run, and must agree.
TEST(KernelSelection, Bmi2RequestIsSafeOnProcessorsWithoutIt) {
#ifdef VELPOW_SANITIZED
  GTEST_SKIP() << "a sanitized program cannot map its shadow memory under qemu-x86_64";
#endif
  if (!pow::cpu::cpuid_available) GTEST_SKIP() << "BMI2 and the processor models that lack it are x86-64's";
  const std::optional<std::string> qemu = find_in_path("qemu-x86_64");
  if (!qemu) GTEST_SKIP() << "qemu-x86_64 (Debian package qemu-user) is not installed";
  struct Case {
    const char* model;
    const char* prefetch;
  };
  const Case cases[] = {
      {"IvyBridge", "1"},   // Intel with AVX, without BMI2
      {"IvyBridge", "2"},
      {"Opteron_G4", "3"},  // AMD without BMI2
      {"Haswell", "2"},     // has BMI2: the PREFETCHT0 BMI2 kernel serves mode 2
  };
  for (const Case& c : cases) {
    const Outcome o = run({.args = {"hash", "0000830e"},
                           .env = {{"VESKA_BMI2", "1"}, {"VESKA_PREFETCH", c.prefetch}},
                           .wrapper = {*qemu, "-cpu", c.model}});
    const std::string shown = std::string(c.model) + " VESKA_PREFETCH=" + c.prefetch;
    EXPECT_EQ(o.signal, 0) << shown;
    EXPECT_EQ(o.exit_code, 0) << shown << "\n" << o.err;
    EXPECT_EQ(o.out, fork_digest) << shown;
    // The emulator warns about features it cannot model; the program itself says nothing.
    for (const std::string& line : lines(o.err)) EXPECT_TRUE(line.starts_with("qemu-x86_64: warning:")) << line;
  }
}

}  // namespace
}  // namespace velpow::testing
