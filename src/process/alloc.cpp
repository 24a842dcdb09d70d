// Global allocation functions that report the failed size and abort instead of
// throwing: no caller in this program can do anything useful with bad_alloc,
// and a controlling program needs a recognisable message.

#include <cstdlib>
#include <new>

#include "memory/raw.hpp"
#include "process/fault.hpp"

namespace {

// malloc may answer a zero-size request with null, which would look like a failure here, while
// operator new must return a non-null pointer; asking for one byte avoids that. The report still
// carries the size the caller gave.
void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) velpow::allocation_failed(size);
  return p;
}

// posix_memalign tells of failure through its return value and leaves errno alone, so the result
// is compared with 0. What it hands out may go to plain free, which is what lets the aligned
// deletes below match the unaligned ones.
void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  void* p = nullptr;
  if (::posix_memalign(&p, velpow::memory::allocation_alignment(align), size == 0 ? 1 : size) != 0) {
    velpow::allocation_failed(size);
  }
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }

// The nothrow forms keep their contract: their callers check for null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  void* p = nullptr;
  const auto align = static_cast<std::size_t>(a);
  // After a failed posix_memalign the content of p is not to be relied on, so null is returned
  // explicitly.
  return ::posix_memalign(&p, velpow::memory::allocation_alignment(align), size == 0 ? 1 : size) == 0 ? p : nullptr;
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t& t) noexcept {
  return operator new(size, a, t);
}

// Every form of delete ends in free, whichever new supplied the block, so size and alignment are
// ignored. Deleting null is harmless because free(nullptr) does nothing.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
// The language calls the nothrow deletes itself, when a constructor throws inside a nothrow new
// expression.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
