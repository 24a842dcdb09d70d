#include "refusals.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>

namespace velpow::testing {
namespace {

// A filter sees the system calls of every architecture the process could
// enter the kernel with; these filters act on the one they were built for and
// let any other pass.
#if defined(__x86_64__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture known for this processor"
#endif

bool install(sock_filter* program, unsigned length) {
  const sock_fprog filter{static_cast<unsigned short>(length), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

bool refuse_mmap_of_lengths(std::span<const std::uint64_t> lengths) {
  constexpr unsigned max_lengths = 8;
  if (lengths.size() > max_lengths) return false;
  constexpr std::uint32_t nr_offset = offsetof(seccomp_data, nr);
  constexpr std::uint32_t arch_offset = offsetof(seccomp_data, arch);
  // mmap's second argument, the length, in two little-endian halves.
  constexpr std::uint32_t length_low = offsetof(seccomp_data, args) + 8;
  constexpr std::uint32_t length_high = length_low + 4;
  sock_filter program[6 + 5 * max_lengths + 2];
  unsigned n = 0;
  const auto emit = [&](sock_filter f) { program[n++] = f; };
  emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arch_offset));
  emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0));
  emit(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr_offset));
  emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mmap, 1, 0));
  emit(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const std::uint64_t length : lengths) {
    // Low half matches: check the high half, else skip to the next length.
    emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, length_low));
    emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(length), 0, 3));
    emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, length_high));
    emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(length >> 32), 0, 1));
    emit(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM));
  }
  emit(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return install(program, n);
}

bool refuse_thread_creation() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  return install(program, sizeof program / sizeof program[0]);
}

int intercept_polls() {
  // poll itself is x86-64's legacy; arm64 has only ppoll, which its C library's
  // poll calls.
  constexpr std::uint32_t polls[] = {
#ifdef SYS_poll
      SYS_poll,
#endif
      SYS_ppoll,
  };
  constexpr unsigned count = std::size(polls);
  sock_filter program[4 + count + 2];
  unsigned n = 0;
  const auto emit = [&](sock_filter f) { program[n++] = f; };
  emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0));
  emit(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (unsigned i = 0; i < count; ++i) {
    // A match jumps over the other comparisons and the allow, to the notification.
    emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, polls[i], static_cast<std::uint8_t>(count - i), 0));
  }
  emit(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  emit(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  const sock_fprog filter{static_cast<unsigned short>(n), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}

bool continue_intercepted(int listener) {
  seccomp_notif request{};
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) return false;
  seccomp_notif_resp response{};
  response.id = request.id;
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0;
}

}  // namespace velpow::testing
