#pragma once
// Whether the processor can run the BMI2 kernels. The decision is a pure
// function of CPUID and XGETBV values, so it can be checked against processors
// other than the one the tests run on; a thin reader gathers the values here.
//
// This is the one place that knows which processor family the code is built
// for. CPUID, XGETBV and BMI2 are x86-64's; on any other processor there are
// no values to read, BMI2 is simply absent and the BMI2 kernels are never
// chosen.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__x86_64__)
#define VELPOW_CPU_X86_64 1
#else
#define VELPOW_CPU_X86_64 0
#endif

namespace velpow::pow::cpu {

// Whether this build can query the processor with CPUID (and so ever find BMI2).
inline constexpr bool cpuid_available = VELPOW_CPU_X86_64 == 1;

// CPUID leaf 7, sub-leaf 0, EBX.
inline constexpr std::uint32_t bmi2_ebx_bit = 1u << 8;
// CPUID leaf 1, ECX.
inline constexpr std::uint32_t xsave_ecx_bit = 1u << 26;
inline constexpr std::uint32_t osxsave_ecx_bit = 1u << 27;
inline constexpr std::uint32_t avx_ecx_bit = 1u << 28;
// XCR0: register state the operating system saves and restores.
inline constexpr std::uint64_t xcr0_sse_bit = 1u << 1;
inline constexpr std::uint64_t xcr0_avx_bit = 1u << 2;

inline constexpr std::uint32_t extended_features_leaf = 7;
inline constexpr std::string_view intel_vendor = "GenuineIntel";

// The raw values the decision reads. A value the processor cannot report (leaf
// 7 above the maximum leaf, XCR0 without OSXSAVE) is whatever the reader put
// there; the decision never trusts it.
struct CpuidValues {
  std::uint32_t max_leaf = 0;     // leaf 0 EAX
  std::array<char, 12> vendor{};  // leaf 0 EBX, EDX, ECX as text
  std::uint32_t leaf1_ecx = 0;
  std::uint32_t leaf7_ebx = 0;
  std::uint64_t xcr0 = 0;
};

constexpr std::string_view vendor_text(const CpuidValues& cpu) {
  return {cpu.vendor.data(), cpu.vendor.size()};
}

// BMI2 as CPUID reports it; on GenuineIntel only together with usable AVX.
// SHRX is VEX-encoded, and an Intel part whose AVX is missing or switched off
// by the operating system is not trusted to decode VEX even when its CPUID
// lists BMI2.
constexpr bool has_bmi2(const CpuidValues& cpu) {
  if (cpu.max_leaf < extended_features_leaf || (cpu.leaf7_ebx & bmi2_ebx_bit) == 0) return false;
  if (vendor_text(cpu) != intel_vendor) return true;
  constexpr std::uint32_t avx_ecx = xsave_ecx_bit | osxsave_ecx_bit | avx_ecx_bit;
  constexpr std::uint64_t avx_state = xcr0_sse_bit | xcr0_avx_bit;
  return (cpu.leaf1_ecx & avx_ecx) == avx_ecx && (cpu.xcr0 & avx_state) == avx_state;
}

// Queries this processor. Leaves it cannot report, and XCR0 when OSXSAVE is
// clear (XGETBV would fault), are left zero; without CPUID every value is zero.
CpuidValues read_cpuid();

// has_bmi2(read_cpuid()), read once per process and safe from any thread.
bool processor_has_bmi2();

// The size in bytes of the second-level cache of the core this runs on, or 0
// when the processor does not say. Only x86 is asked (through the C library,
// which knows each vendor's CPUID leaves); elsewhere it is 0 until a reader
// for that processor is written. Read once per process, safe from any thread.
std::size_t l2_cache_bytes();

}  // namespace velpow::pow::cpu
