#include "pow/cpu_features.hpp"

#if VELPOW_CPU_X86_64
#include <cpuid.h>
#endif
#include <unistd.h>

#include <cstring>

namespace velpow::pow::cpu {

CpuidValues read_cpuid() {
  CpuidValues cpu;
#if VELPOW_CPU_X86_64
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  cpu.max_leaf = eax;
  std::memcpy(&cpu.vendor[0], &ebx, 4);
  std::memcpy(&cpu.vendor[4], &edx, 4);
  std::memcpy(&cpu.vendor[8], &ecx, 4);
  if (cpu.max_leaf >= 1) {
    __cpuid(1, eax, ebx, ecx, edx);
    cpu.leaf1_ecx = ecx;
  }
  if (cpu.max_leaf >= extended_features_leaf) {
    __cpuid_count(extended_features_leaf, 0, eax, ebx, ecx, edx);
    cpu.leaf7_ebx = ebx;
  }
  if ((cpu.leaf1_ecx & osxsave_ecx_bit) != 0) {
    // Written as the instruction itself rather than _xgetbv, which would need
    // the whole file built for XSAVE.
    std::uint32_t low = 0, high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    cpu.xcr0 = (std::uint64_t{high} << 32) | low;
  }
#endif
  return cpu;
}

bool processor_has_bmi2() {
  // Read once per process: concurrent first callers wait for one reading.
  static const bool has = has_bmi2(read_cpuid());
  return has;
}

std::size_t l2_cache_bytes() {
#if defined(__x86_64__) || defined(__i386__)
  static const std::size_t bytes = [] {
    const long reported = ::sysconf(_SC_LEVEL2_CACHE_SIZE);
    return reported > 0 ? static_cast<std::size_t>(reported) : std::size_t{0};
  }();
  return bytes;
#else
  return 0;
#endif
}

}  // namespace velpow::pow::cpu
