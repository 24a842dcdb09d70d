#pragma once
// Raw memory for the scratch of the hash: blocks that are no C++ objects,
// obtained from the C allocator so that a failure is a value rather than an
// exception or an abort. Each front end turns OutOfMemory into its own
// policy: the program aborts with the size, the library returns a status.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <expected>
#include <memory>

namespace velpow::memory {

// Memory that could not be had, and how much was asked for.
struct OutOfMemory {
  std::size_t bytes;
};

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

using RawBlock = std::unique_ptr<std::byte, FreeDeleter>;

// The alignment to ask posix_memalign for: it refuses anything below a
// pointer's.
constexpr std::size_t allocation_alignment(std::size_t requested) {
  return std::max(requested, sizeof(void*));
}

// Zero-filled memory of `bytes` bytes aligned to `alignment` (a power of two).
std::expected<RawBlock, OutOfMemory> try_allocate_zeroed(std::size_t bytes, std::size_t alignment);

}  // namespace velpow::memory
