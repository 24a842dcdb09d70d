#pragma once
// This process's address space and resident memory, as the kernel counts
// them (VmSize, VmRSS of /proc/self/status). Read without allocating, so a
// forked child about to limit its own address space can call it too.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace velpow::testing {

struct Footprint {
  std::size_t address_space = 0;  // bytes, VmSize
  std::size_t resident = 0;       // bytes, VmRSS
};

inline Footprint footprint() {
  std::array<char, 4096> text{};
  const int fd = ::open("/proc/self/status", O_RDONLY);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, text.data(), text.size() - 1);
  ::close(fd);
  if (n <= 0) return {};
  const auto field = [&](const char* name) -> std::size_t {
    const char* at = std::strstr(text.data(), name);
    return at == nullptr ? 0 : std::strtoull(at + std::strlen(name), nullptr, 10) * 1024;
  };
  return {field("VmSize:"), field("VmRSS:")};
}

}  // namespace velpow::testing
