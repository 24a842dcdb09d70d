/*
 * Hands out zeroed C-allocator blocks as owning pointers.
 */
#include "memory/raw.hpp"

#include <cstring>

namespace velpow::memory {

std::expected<RawBlock, OutOfMemory> try_allocate_zeroed(std::size_t bytes, std::size_t alignment) {
  void* p = nullptr;
  // A zero-byte request asks for one, as posix_memalign may otherwise give null, read here as
  // failure.
  if (::posix_memalign(&p, allocation_alignment(alignment), bytes == 0 ? 1 : bytes) != 0 || p == nullptr) {
    return std::unexpected(OutOfMemory{bytes});
  }
  std::memset(p, 0, bytes);
  return RawBlock(static_cast<std::byte*>(p));
}

}  // namespace velpow::memory
