#pragma once
// Whether the tests run under a user-mode emulator (qemu-user), as the arm64
// build's tests do on an x86-64 machine. The emulator translates the
// program's instructions and serves its system calls itself, and some it
// does not pass on to the kernel: seccomp filters (so no system call can be
// refused or intercepted for real), address-space limits (RLIMIT_AS is
// accepted and not enforced) and huge-page advice (accepted and ignored). A
// test that relies on one of them cannot tell a fault from the emulator's
// limits there; it skips, naming the reason.
//
// Detected, not assumed: the emulator names the processor it emulates as the
// machine in uname(2), while the kernel's /proc/sys/kernel/arch still names
// the processor the kernel runs on. Where the kernel has no such file the
// tests count as running natively.

#include <sys/utsname.h>

#include <fstream>
#include <string>

namespace velpow::testing {

inline bool under_emulation() {
  static const bool emulated = [] {
    utsname names{};
    if (::uname(&names) != 0) return false;
    std::ifstream arch("/proc/sys/kernel/arch");
    std::string kernel_machine;
    if (!(arch >> kernel_machine)) return false;
    return kernel_machine != names.machine;
  }();
  return emulated;
}

// The reasons, as the skips give them.
inline constexpr const char* no_seccomp_under_emulation =
    "qemu-user implements no seccomp: a system call cannot be refused or intercepted for real";
inline constexpr const char* no_address_space_limit_under_emulation =
    "qemu-user does not enforce an address-space limit (RLIMIT_AS)";
// vel-pow-tune decides from timings, which under the emulator mean nothing;
// its measuring runs are checked natively, and tune_install runs the
// installed one under the emulator once, end to end.
inline constexpr const char* measuring_under_emulation =
    "vel-pow-tune measuring under qemu-user, where timings mean nothing: tune_install runs it there once";

}  // namespace velpow::testing
