#pragma once
// Scratch memory that a caller keeps for many hashes (the sandglass word
// tables of a search or a library context, the Argon2 working memory of
// the legacy hash): an anonymous mapping with room to spare, its usable words
// placed on a huge-page boundary (2 MiB unless the system says otherwise) and
// advised for transparent huge pages (one TLB entry then covers a lane's
// whole table, and 32 MiB of Argon2 blocks take 16 page faults instead of
// 8192), or, when the mapping is refused, a plain zero-filled heap block.
// Either way the words are zero-filled, and so every page touched, before
// the first hash.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "memory/raw.hpp"

namespace velpow::hugepage {

namespace imp {

// The transparent huge-page size of x86-64, and of most other systems; a
// system that uses another size says so (see huge_page_bytes_from).
inline constexpr std::size_t default_huge_page_bytes = 0x200000;

// The slack holds the alignment gap and the advised range's overhang.
inline constexpr std::size_t map_slack_bytes(std::size_t huge_page) { return 2 * huge_page; }

// `huge_page` is a power of two.
inline constexpr std::uintptr_t round_up_to_huge_page(std::uintptr_t value, std::size_t huge_page) {
  return (value + (huge_page - 1)) & ~std::uintptr_t{huge_page - 1};
}

inline constexpr std::size_t mapping_bytes(std::size_t usable_bytes, std::size_t huge_page) {
  return usable_bytes + map_slack_bytes(huge_page);
}

// The huge-page size that the contents of
// /sys/kernel/mm/transparent_hugepage/hpage_pmd_size (nullopt: unreadable)
// give: that many bytes when it is a power of two from 4 KiB to 1 GiB, else
// the default 2 MiB.
std::size_t huge_page_bytes_from(std::optional<std::string_view> hpage_pmd_size);

// The system calls, and the huge-page size they work with, as a table so that
// a test can stand in for the kernel.
struct MemoryCalls {
  void* (*map)(std::size_t length);  // MAP_FAILED or null when refused
  int (*advise)(void* start, std::size_t length);
  int (*unmap)(void* start, std::size_t length);
  std::size_t huge_page_bytes;  // a power of two
};

// mmap (private, anonymous, read-write, no other flags), madvise with
// MADV_HUGEPAGE, munmap; the system's huge-page size, read once.
const MemoryCalls& system_calls();

}  // namespace imp

using memory::OutOfMemory;

// Owns its memory alone; the fields can be read, never set from outside, so
// the release always undoes exactly what creation did.
class HugeBuffer {
 public:
  // A buffer of `words` zero-filled 32-bit words whose first word is aligned
  // to `alignment` bytes (a power of two, at most 4 KiB: a huge page always
  // is). A refused mapping falls back to the heap silently, at that
  // alignment; only a heap that fails too is a failure, with the size of the
  // heap block.
  static std::expected<HugeBuffer, OutOfMemory> create(std::size_t words,
                                                      const imp::MemoryCalls& calls = imp::system_calls(),
                                                      std::size_t alignment = alignof(std::uint32_t));

  HugeBuffer(HugeBuffer&& other) noexcept;
  // Releases this buffer's memory (as its own creation asks) and takes the other's.
  HugeBuffer& operator=(HugeBuffer&& other) noexcept;
  HugeBuffer(const HugeBuffer&) = delete;
  HugeBuffer& operator=(const HugeBuffer&) = delete;
  ~HugeBuffer();

  std::uint32_t* ptr() const { return ptr_; }             // first usable word
  std::size_t len() const { return len_; }                // usable words
  void* map_base() const { return map_base_; }            // the whole mapping; null when heap-backed
  std::size_t map_len() const { return map_len_; }        // bytes of the whole mapping; 0 when heap-backed
  const std::byte* heap() const { return heap_.get(); }  // the fallback block, or null
  std::span<std::uint32_t> words() const { return {ptr_, len_}; }

 private:
  explicit HugeBuffer(const imp::MemoryCalls& calls) : calls_(&calls) {}
  void swap(HugeBuffer& other) noexcept;

  std::uint32_t* ptr_ = nullptr;
  std::size_t len_ = 0;
  void* map_base_ = nullptr;
  std::size_t map_len_ = 0;
  memory::RawBlock heap_;
  const imp::MemoryCalls* calls_;
};

// A HugeBuffer of exactly `Words` words, handed out as a span of that extent:
// what the one-lane hash (one table) and the two-lane batch (two) take.
template <std::size_t Words>
class HugeWords {
 public:
  static std::expected<HugeWords, OutOfMemory> create(const imp::MemoryCalls& calls = imp::system_calls()) {
    auto buffer = HugeBuffer::create(Words, calls);
    if (!buffer) return std::unexpected(buffer.error());
    return HugeWords(std::move(*buffer));
  }
  std::span<std::uint32_t, Words> words() const { return std::span<std::uint32_t, Words>(buffer_.ptr(), Words); }

 private:
  explicit HugeWords(HugeBuffer buffer) : buffer_(std::move(buffer)) {}
  HugeBuffer buffer_;
};

}  // namespace velpow::hugepage
