#include "memory/hugepage.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.hpp"

namespace velpow::hugepage {

namespace imp {

std::size_t huge_page_bytes_from(std::optional<std::string_view> hpage_pmd_size) {
  if (!hpage_pmd_size) return default_huge_page_bytes;
  std::string_view text = *hpage_pmd_size;
  if (text.ends_with('\n')) text.remove_suffix(1);
  constexpr std::uint64_t smallest = 0x1000, largest = 0x40000000;
  const std::optional<std::uint64_t> size = text::parse_unsigned(text, largest);
  if (!size || *size < smallest || (*size & (*size - 1)) != 0) return default_huge_page_bytes;
  return static_cast<std::size_t>(*size);
}

namespace {

// 2 MiB on x86-64; 2 MiB, 32 MiB or 512 MiB on arm64, by its base page size.
// Read into a buffer on the stack: the library allocates nothing here.
std::size_t system_huge_page_bytes() {
  const int fd = ::open("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return huge_page_bytes_from(std::nullopt);
  std::array<char, 32> text{};
  ssize_t n;
  do {
    n = ::read(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return huge_page_bytes_from(std::nullopt);
  return huge_page_bytes_from(std::string_view(text.data(), static_cast<std::size_t>(n)));
}

}  // namespace

const MemoryCalls& system_calls() {
  static const MemoryCalls calls{
      [](std::size_t length) {
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      },
      [](void* start, std::size_t length) { return ::madvise(start, length, MADV_HUGEPAGE); },
      [](void* start, std::size_t length) { return ::munmap(start, length); },
      system_huge_page_bytes(),
  };
  return calls;
}

}  // namespace imp

std::expected<HugeBuffer, OutOfMemory> HugeBuffer::create(std::size_t words, const imp::MemoryCalls& calls,
                                                          std::size_t alignment) {
  HugeBuffer buffer(calls);
  const std::size_t usable = words * sizeof(std::uint32_t);
  buffer.len_ = words;
  const std::size_t huge_page = calls.huge_page_bytes;
  void* mapping = calls.map(imp::mapping_bytes(usable, huge_page));
  if (mapping == MAP_FAILED || mapping == nullptr) {
    // No message: huge pages are a speed-up, never a requirement.
    auto heap = memory::try_allocate_zeroed(usable, std::max(alignment, alignof(std::uint32_t)));
    if (!heap) return std::unexpected(heap.error());
    buffer.heap_ = std::move(*heap);
    buffer.ptr_ = reinterpret_cast<std::uint32_t*>(buffer.heap_.get());
    return buffer;
  }
  const auto aligned = imp::round_up_to_huge_page(reinterpret_cast<std::uintptr_t>(mapping), huge_page);
  buffer.map_base_ = mapping;
  buffer.map_len_ = imp::mapping_bytes(usable, huge_page);
  buffer.ptr_ = reinterpret_cast<std::uint32_t*>(aligned);
  // Refused advice (no transparent huge pages here) leaves ordinary pages,
  // which work just as well, only slower.
  (void)calls.advise(buffer.ptr_, imp::round_up_to_huge_page(usable, huge_page));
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

HugeBuffer& HugeBuffer::operator=(HugeBuffer&& other) noexcept {
  HugeBuffer taken(std::move(other));
  swap(taken);  // `taken` now releases what this held
  return *this;
}

void HugeBuffer::swap(HugeBuffer& other) noexcept {
  std::swap(ptr_, other.ptr_);
  std::swap(len_, other.len_);
  std::swap(map_base_, other.map_base_);
  std::swap(map_len_, other.map_len_);
  std::swap(heap_, other.heap_);
  std::swap(calls_, other.calls_);
}

HugeBuffer::~HugeBuffer() {
  // The whole mapping, slack included; an error here has no one to tell.
  if (map_base_ != nullptr) (void)calls_->unmap(map_base_, map_len_);
}

}  // namespace velpow::hugepage
