#include "memory/hugepage.hpp"

#include <sys/mman.h>

#include <cstring>
#include <utility>

namespace velpow::hugepage {

namespace imp {

const MemoryCalls& system_calls() {
  static const MemoryCalls calls{
      [](std::size_t length) {
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      },
      [](void* start, std::size_t length) { return ::madvise(start, length, MADV_HUGEPAGE); },
      [](void* start, std::size_t length) { return ::munmap(start, length); },
  };
  return calls;
}

}  // namespace imp

std::expected<HugeBuffer, OutOfMemory> HugeBuffer::create(std::size_t words, const imp::MemoryCalls& calls) {
  HugeBuffer buffer(calls);
  const std::size_t usable = words * sizeof(std::uint32_t);
  buffer.len_ = words;
  void* mapping = calls.map(imp::mapping_bytes(usable));
  if (mapping == MAP_FAILED || mapping == nullptr) {
    // No message: huge pages are a speed-up, never a requirement.
    auto heap = memory::try_allocate_zeroed(usable, alignof(std::uint32_t));
    if (!heap) return std::unexpected(heap.error());
    buffer.heap_ = std::move(*heap);
    buffer.ptr_ = reinterpret_cast<std::uint32_t*>(buffer.heap_.get());
    return buffer;
  }
  const auto aligned = imp::round_up_to_huge_page(reinterpret_cast<std::uintptr_t>(mapping));
  buffer.map_base_ = mapping;
  buffer.map_len_ = imp::mapping_bytes(usable);
  buffer.ptr_ = reinterpret_cast<std::uint32_t*>(aligned);
  // Refused advice (no transparent huge pages here) leaves ordinary pages,
  // which work just as well, only slower.
  (void)calls.advise(buffer.ptr_, imp::round_up_to_huge_page(usable));
  std::memset(buffer.ptr_, 0, usable);
  return buffer;
}

HugeBuffer::HugeBuffer(HugeBuffer&& other) noexcept
    : ptr_(std::exchange(other.ptr_, nullptr)),
      len_(std::exchange(other.len_, 0)),
      map_base_(std::exchange(other.map_base_, nullptr)),
      map_len_(std::exchange(other.map_len_, 0)),
      heap_(std::move(other.heap_)),
      calls_(other.calls_) {}

HugeBuffer::~HugeBuffer() {
  // The whole mapping, slack included; an error here has no one to tell.
  if (map_base_ != nullptr) (void)calls_->unmap(map_base_, map_len_);
}

}  // namespace velpow::hugepage
