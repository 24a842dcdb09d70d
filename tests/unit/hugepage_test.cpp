#include "memory/hugepage.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <vector>

#include "pow/known_vectors.hpp"
#include "pow/sandglass.hpp"
#include "pow/scratch.hpp"
#include "emulation.hpp"
#include "refusals.hpp"

namespace velpow::hugepage {
namespace {

using imp::default_huge_page_bytes;

// A stand-in kernel: hands out real memory at a chosen distance from a huge
// page boundary, pre-filled with garbage, and records every call.
struct FakeKernel {
  static inline bool refuse = false;
  static inline void* refused_result = MAP_FAILED;
  static inline std::size_t huge_page = default_huge_page_bytes;
  static inline std::size_t offset_from_boundary = 0;
  static inline void* reservation = nullptr;
  static inline std::size_t reservation_len = 0;
  static inline std::vector<std::pair<void*, std::size_t>> maps, advices, unmaps;

  static void reset(std::size_t offset, std::size_t huge_page_bytes = default_huge_page_bytes) {
    refuse = false;
    refused_result = MAP_FAILED;
    huge_page = huge_page_bytes;
    calls.huge_page_bytes = huge_page_bytes;
    offset_from_boundary = offset;
    maps.clear(), advices.clear(), unmaps.clear();
  }

  static void* map(std::size_t length) {
    if (refuse) return refused_result;
    reservation_len = length + 2 * huge_page;
    reservation = ::mmap(nullptr, reservation_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto* start = reinterpret_cast<std::uint8_t*>(
                      imp::round_up_to_huge_page(reinterpret_cast<std::uintptr_t>(reservation), huge_page)) +
                  offset_from_boundary;
    std::fill(start, start + length, 0xAB);
    maps.emplace_back(start, length);
    return start;
  }
  static int advise(void* start, std::size_t length) {
    advices.emplace_back(start, length);
    return -1;  // as if transparent huge pages were off: must not matter
  }
  static int unmap(void* start, std::size_t length) {
    unmaps.emplace_back(start, length);
    ::munmap(reservation, reservation_len);
    return 0;
  }
  // A buffer keeps the address of its calls until it is released.
  static inline imp::MemoryCalls calls{map, advise, unmap, default_huge_page_bytes};
};

bool all_zero(std::span<const std::uint32_t> words) {
  return std::all_of(words.begin(), words.end(), [](std::uint32_t w) { return w == 0; });
}

// 2 MiB as on x86-64, and a larger size, as arm64 systems with 16 or 64 KiB
// pages have (32 or 512 MiB; a smaller one here keeps the fill cheap): the
// slack grows with the page and the advice covers one whole huge page.
TEST(HugeBuffer, PlacesTheWordsOnAHugePageBoundaryInsideTheMapping) {
  struct Case {
    std::size_t lanes, offset, huge_page, map_len;
  };
  const Case cases[] = {
      {1, 0x1000, 0x200000, 0x480000},
      {2, 0x1FF000, 0x200000, 0x500000},
      {1, 0, 0x200000, 0x480000},
      {2, 0x3FF000, 0x400000, 0x900000},
  };
  for (const Case& c : cases) {
    FakeKernel::reset(c.offset, c.huge_page);
    const std::size_t words = c.lanes * pow::table_words;
    const std::size_t huge_page_bytes = c.huge_page;
    {
      const HugeBuffer buffer = HugeBuffer::create(words, FakeKernel::calls).value();
      ASSERT_EQ(FakeKernel::maps.size(), 1u);
      EXPECT_EQ(FakeKernel::maps[0].second, c.map_len);
      EXPECT_EQ(buffer.map_base(), FakeKernel::maps[0].first);
      EXPECT_EQ(buffer.map_len(), c.map_len);
      EXPECT_EQ(buffer.len(), words);
      const auto ptr = reinterpret_cast<std::uintptr_t>(buffer.ptr());
      const auto base = reinterpret_cast<std::uintptr_t>(buffer.map_base());
      EXPECT_EQ(ptr % huge_page_bytes, 0u);
      EXPECT_LT(ptr - base, huge_page_bytes);
      if (c.offset == 0) {
        EXPECT_EQ(ptr, base);  // already aligned: used as is
      }
      EXPECT_LE(ptr + huge_page_bytes, base + buffer.map_len());
      EXPECT_LE(ptr + words * 4, base + buffer.map_len());
      ASSERT_EQ(FakeKernel::advices.size(), 1u);
      EXPECT_EQ(FakeKernel::advices[0], (std::pair<void*, std::size_t>{buffer.ptr(), huge_page_bytes}));
      EXPECT_TRUE(all_zero(buffer.words()));
      EXPECT_EQ(buffer.heap(), nullptr);
      EXPECT_TRUE(FakeKernel::unmaps.empty());
    }
    // Release unmaps the whole mapping, slack included.
    ASSERT_EQ(FakeKernel::unmaps.size(), 1u);
    EXPECT_EQ(FakeKernel::unmaps[0], FakeKernel::maps[0]);
  }
}

// A buffer assigned over another releases the other's memory as that one's
// creation asks, whichever way each was obtained.
TEST(HugeBuffer, AssignmentReleasesWhatItReplaces) {
  FakeKernel::reset(0x1000);
  HugeBuffer mapped = HugeBuffer::create(pow::table_words, FakeKernel::calls).value();
  FakeKernel::refuse = true;
  HugeBuffer heap = HugeBuffer::create(pow::table_words, FakeKernel::calls).value();
  const std::byte* block = heap.heap();
  mapped = std::move(heap);
  ASSERT_EQ(FakeKernel::unmaps.size(), 1u);
  EXPECT_EQ(FakeKernel::unmaps[0], FakeKernel::maps[0]);
  EXPECT_EQ(mapped.heap(), block);
  EXPECT_EQ(mapped.map_base(), nullptr);
  EXPECT_EQ(heap.heap(), nullptr);

  FakeKernel::reset(0x1000);
  heap = HugeBuffer::create(pow::table_words, FakeKernel::calls).value();
  mapped = std::move(heap);  // frees the heap block (a leak shows under ASan)
  EXPECT_NE(mapped.map_base(), nullptr);
  EXPECT_TRUE(FakeKernel::unmaps.empty());
}

// The heap block keeps the alignment asked for: glibc's own blocks of this
// size are 16 bytes past a page boundary, so a lost request shows.
TEST(HugeBuffer, RefusedMappingFallsBackToAZeroedHeapBlock) {
  for (void* refused : {MAP_FAILED, static_cast<void*>(nullptr)}) {
    for (const std::size_t alignment : {std::size_t{4}, std::size_t{64}, std::size_t{4096}}) {
      FakeKernel::reset(0);
      FakeKernel::refuse = true;
      FakeKernel::refused_result = refused;
      {
        const HugeBuffer buffer = HugeBuffer::create(2 * pow::table_words, FakeKernel::calls, alignment).value();
        EXPECT_EQ(buffer.map_base(), nullptr);
        EXPECT_EQ(buffer.map_len(), 0u);
        ASSERT_NE(buffer.heap(), nullptr);
        EXPECT_EQ(reinterpret_cast<const std::byte*>(buffer.ptr()), buffer.heap());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.ptr()) % alignment, 0u) << alignment;
        EXPECT_EQ(buffer.len(), 2 * pow::table_words);
        EXPECT_TRUE(all_zero(buffer.words()));
      }
      EXPECT_TRUE(FakeKernel::advices.empty());
      EXPECT_TRUE(FakeKernel::unmaps.empty());
    }
  }
}

// The Argon2 working memory is such a buffer: on a huge-page boundary with
// its 32 MiB advised, or, refused, on the heap at the 64 bytes libargon2
// expects; zero-filled over the stand-in kernel's garbage either way, and
// hashing to the known digest.
TEST(Argon2Memory, OnHugePagesOrTheHeapZeroFilledAndAligned) {
  const auto& vector = known::legacy_vectors().front();
  for (const bool refuse : {false, true}) {
    FakeKernel::reset(0x1000);
    FakeKernel::refuse = refuse;
    {
      pow::Argon2Memory memory = pow::Argon2Memory::create(FakeKernel::calls).value();
      const pow::Argon2Span blocks = memory.blocks();
      const auto start = reinterpret_cast<std::uintptr_t>(blocks.data());
      EXPECT_TRUE(std::all_of(blocks.begin(), blocks.end(), [](std::byte b) { return b == std::byte{0}; }));
      if (refuse) {
        EXPECT_EQ(start % pow::argon2_memory_alignment, 0u);
        EXPECT_TRUE(FakeKernel::advices.empty());
      } else {
        ASSERT_EQ(FakeKernel::maps.size(), 1u);
        EXPECT_EQ(FakeKernel::maps[0].second, pow::argon2_memory_bytes + 2 * default_huge_page_bytes);
        EXPECT_EQ(start % default_huge_page_bytes, 0u);
        ASSERT_EQ(FakeKernel::advices.size(), 1u);
        EXPECT_EQ(FakeKernel::advices[0],
                  (std::pair<void*, std::size_t>{blocks.data(), pow::argon2_memory_bytes}));
      }
      EXPECT_EQ(to_hex(pow::legacy_argon2id_hash(vector.message, blocks).value()), vector.digest_hex);
    }
    EXPECT_EQ(FakeKernel::unmaps.size(), refuse ? 0u : 1u);
  }
  // And from the real kernel, where the mapping is made.
  pow::Argon2Memory memory = pow::Argon2Memory::create().value();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory.blocks().data()) % imp::system_calls().huge_page_bytes, 0u);
}

TEST(HugeBuffer, RealKernelRefusalFallsBackToTheHeap) {
  if (velpow::testing::under_emulation()) GTEST_SKIP() << velpow::testing::no_seccomp_under_emulation;
  EXPECT_EXIT(
      {
        const std::uint64_t refused[] = {imp::mapping_bytes(pow::table_words * 4, imp::system_calls().huge_page_bytes)};
        if (!velpow::testing::refuse_mmap_of_lengths(refused)) std::_Exit(2);
        const HugeBuffer buffer = HugeBuffer::create(pow::table_words).value();
        std::_Exit(buffer.map_base() == nullptr && buffer.heap() != nullptr && all_zero(buffer.words()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HugeBuffer, RealKernelMappingIsAligned) {
  const std::size_t huge_page_bytes = imp::system_calls().huge_page_bytes;
  const HugeBuffer buffer = HugeBuffer::create(pow::table_words).value();
  ASSERT_NE(buffer.map_base(), nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.ptr()) % huge_page_bytes, 0u);
  EXPECT_EQ(buffer.map_len(), 0x80000 + 2 * huge_page_bytes);
  EXPECT_TRUE(all_zero(buffer.words()));
}

// The size the system gives in /sys/kernel/mm/transparent_hugepage/hpage_pmd_size.
TEST(HugeBuffer, HugePageSizeIsTheSystemsOr2MiB) {
  struct Case {
    std::optional<std::string_view> file;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"2097152\n", 0x200000},    // x86-64; arm64 with 4 KiB pages
      {"33554432\n", 0x2000000},  // arm64 with 16 KiB pages
      {"536870912\n", 0x20000000},  // arm64 with 64 KiB pages
      {"4096", 0x1000},
      {"1073741824", 0x40000000},
      {std::nullopt, 0x200000},  // no such file: no transparent huge pages
      {"", 0x200000},
      {"\n", 0x200000},
      {"2048", 0x200000},          // below a page
      {"2147483648", 0x200000},    // above 1 GiB
      {"3145728", 0x200000},       // not a power of two
      {"0", 0x200000},
      {"2097152 kB", 0x200000},
      {"-2097152", 0x200000},
      {"99999999999999999999999", 0x200000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(imp::huge_page_bytes_from(c.file), c.bytes) << (c.file ? std::string(*c.file) : "(unreadable)");
  }
}

}  // namespace
}  // namespace velpow::hugepage
