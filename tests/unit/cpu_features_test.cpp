#include "pow/cpu_features.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace velpow::pow::cpu {
namespace {

// The processor manuals' bit positions, written out here rather than taken
// from the code under test, so that a wrong constant there cannot pass.
constexpr std::uint32_t bmi2 = 1u << 8;         // leaf 7 EBX
constexpr std::uint32_t xsave = 1u << 26;       // leaf 1 ECX
constexpr std::uint32_t osxsave = 1u << 27;     // leaf 1 ECX
constexpr std::uint32_t avx = 1u << 28;         // leaf 1 ECX
constexpr std::uint64_t sse_state = 1u << 1;    // XCR0
constexpr std::uint64_t avx_state_bit = 1u << 2;  // XCR0
constexpr std::uint32_t avx_ecx = xsave | osxsave | avx;
constexpr std::uint64_t avx_state = sse_state | avx_state_bit | 1;  // x87 is always on

constexpr std::array<char, 12> vendor(const char (&text)[13]) {
  std::array<char, 12> v{};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = text[i];
  return v;
}

TEST(CpuFeatures, Bmi2OnProcessorsThisMachineIsNot) {
  struct Case {
    const char* processor;
    CpuidValues cpu;
    bool bmi2;
  };
  const Case cases[] = {
      {"intel_haswell", {0xd, vendor("GenuineIntel"), avx_ecx, bmi2, avx_state}, true},
      {"intel_ivy_bridge_no_bmi2", {0xd, vendor("GenuineIntel"), avx_ecx, 0, avx_state}, false},
      {"intel_os_without_xsave", {0xd, vendor("GenuineIntel"), avx_ecx & ~osxsave, bmi2, 0}, false},
      {"intel_os_saves_sse_not_avx", {0xd, vendor("GenuineIntel"), avx_ecx, bmi2, sse_state | 1}, false},
      {"intel_os_saves_avx_not_sse", {0xd, vendor("GenuineIntel"), avx_ecx, bmi2, avx_state_bit | 1}, false},
      {"intel_without_avx", {0xd, vendor("GenuineIntel"), avx_ecx & ~avx, bmi2, avx_state}, false},
      {"intel_without_xsave", {0xd, vendor("GenuineIntel"), avx_ecx & ~xsave, bmi2, avx_state}, false},
      {"intel_max_leaf_6", {6, vendor("GenuineIntel"), avx_ecx, bmi2, avx_state}, false},
      // Leaf 7 is the highest the processor has: it is there to be read.
      {"intel_max_leaf_7", {7, vendor("GenuineIntel"), avx_ecx, bmi2, avx_state}, true},
      {"amd_max_leaf_7", {7, vendor("AuthenticAMD"), 0, bmi2, 0}, true},
      {"amd_bmi2_without_avx", {0x10, vendor("AuthenticAMD"), 0, bmi2, 0}, true},
      {"amd_without_bmi2", {0x10, vendor("AuthenticAMD"), avx_ecx, 0, avx_state}, false},
      {"amd_max_leaf_6", {6, vendor("AuthenticAMD"), 0, bmi2, 0}, false},
      {"hygon_bmi2_without_avx", {0xd, vendor("HygonGenuine"), 0, bmi2, 0}, true},
      // Only the exact Intel string brings in the AVX rule.
      {"near_intel_bmi2_without_avx", {0xd, vendor("GenuineIntal"), 0, bmi2, 0}, true},
      {"all_other_leaf7_bits", {0xd, vendor("GenuineIntel"), avx_ecx, ~bmi2, avx_state}, false},
      // Each condition is one bit: every other bit set does not stand in for it.
      {"intel_all_but_the_avx_bits", {0xd, vendor("GenuineIntel"), ~avx, bmi2, ~avx_state_bit}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_bmi2(c.cpu), c.bmi2) << c.processor;
}

// The reader against the kernel's own view of this processor, which it gets
// from CPUID independently and corrects for what the OS has switched off.
TEST(CpuFeatures, ReaderAgreesWithProcCpuinfo) {
  if (!cpuid_available) GTEST_SKIP() << "CPUID is an x86-64 instruction";
  std::ifstream cpuinfo("/proc/cpuinfo");
  if (!cpuinfo) GTEST_SKIP() << "no /proc/cpuinfo to compare with";
  std::string line, vendor_id, flags;
  while (std::getline(cpuinfo, line) && (vendor_id.empty() || flags.empty())) {
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    if (line.starts_with("vendor_id")) vendor_id = line.substr(colon + 2);
    if (line.starts_with("flags")) flags.append(" ").append(line, colon + 2).append(" ");
  }
  const auto has_flag = [&](const std::string& f) { return flags.find(" " + f + " ") != std::string::npos; };

  const CpuidValues cpu = read_cpuid();
  EXPECT_EQ(std::string(vendor_text(cpu)), vendor_id);
  if (cpu.leaf1_ecx & osxsave) {
    EXPECT_NE(cpu.xcr0 & sse_state, 0u);
  }
  const bool expected = has_flag("bmi2") && (vendor_id != "GenuineIntel" || has_flag("avx"));
  EXPECT_EQ(processor_has_bmi2(), expected) << "flags:" << flags;
}

}  // namespace
}  // namespace velpow::pow::cpu
