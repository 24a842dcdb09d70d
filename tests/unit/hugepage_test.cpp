#include "memory/hugepage.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <vector>

#include "pow/sandglass.hpp"
#include "refusals.hpp"

namespace velpow::hugepage {
namespace {

using imp::huge_page_bytes;

// A stand-in kernel: hands out real memory at a chosen distance from a 2 MiB
// boundary, pre-filled with garbage, and records every call.
struct FakeKernel {
  static inline bool refuse = false;
  static inline void* refused_result = MAP_FAILED;
  static inline std::size_t offset_from_boundary = 0;
  static inline void* reservation = nullptr;
  static inline std::size_t reservation_len = 0;
  static inline std::vector<std::pair<void*, std::size_t>> maps, advices, unmaps;

  static void reset(std::size_t offset) {
    refuse = false;
    refused_result = MAP_FAILED;
    offset_from_boundary = offset;
    maps.clear(), advices.clear(), unmaps.clear();
  }

  static void* map(std::size_t length) {
    if (refuse) return refused_result;
    reservation_len = length + 2 * imp::map_slack_bytes;
    reservation = ::mmap(nullptr, reservation_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto* start = reinterpret_cast<std::uint8_t*>(
                      imp::round_up_to_huge_page(reinterpret_cast<std::uintptr_t>(reservation))) +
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
  static constexpr imp::MemoryCalls calls{map, advise, unmap};
};

bool all_zero(std::span<const std::uint32_t> words) {
  return std::all_of(words.begin(), words.end(), [](std::uint32_t w) { return w == 0; });
}

TEST(HugeBuffer, PlacesTheWordsOnA2MiBBoundaryInsideTheMapping) {
  struct Case {
    std::size_t lanes, offset, map_len;
  };
  for (const Case& c : {Case{1, 0x1000, 0x480000}, Case{2, 0x1FF000, 0x500000}, Case{1, 0, 0x480000}}) {
    FakeKernel::reset(c.offset);
    const std::size_t words = c.lanes * pow::table_words;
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

TEST(HugeBuffer, RefusedMappingFallsBackToAZeroedHeapBlock) {
  for (void* refused : {MAP_FAILED, static_cast<void*>(nullptr)}) {
    FakeKernel::reset(0);
    FakeKernel::refuse = true;
    FakeKernel::refused_result = refused;
    {
      const HugeBuffer buffer = HugeBuffer::create(2 * pow::table_words, FakeKernel::calls).value();
      EXPECT_EQ(buffer.map_base(), nullptr);
      EXPECT_EQ(buffer.map_len(), 0u);
      ASSERT_NE(buffer.heap(), nullptr);
      EXPECT_EQ(reinterpret_cast<const std::byte*>(buffer.ptr()), buffer.heap());
      EXPECT_EQ(buffer.len(), 2 * pow::table_words);
      EXPECT_TRUE(all_zero(buffer.words()));
    }
    EXPECT_TRUE(FakeKernel::advices.empty());
    EXPECT_TRUE(FakeKernel::unmaps.empty());
  }
}

TEST(HugeBuffer, RealKernelRefusalFallsBackToTheHeap) {
  EXPECT_EXIT(
      {
        const std::uint64_t refused[] = {imp::mapping_bytes(pow::table_words * 4)};
        if (!velpow::testing::refuse_mmap_of_lengths(refused)) std::_Exit(2);
        const HugeBuffer buffer = HugeBuffer::create(pow::table_words).value();
        std::_Exit(buffer.map_base() == nullptr && buffer.heap() != nullptr && all_zero(buffer.words()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HugeBuffer, RealKernelMappingIsAligned) {
  const HugeBuffer buffer = HugeBuffer::create(pow::table_words).value();
  ASSERT_NE(buffer.map_base(), nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.ptr()) % huge_page_bytes, 0u);
  EXPECT_EQ(buffer.map_len(), 0x480000u);
  EXPECT_TRUE(all_zero(buffer.words()));
}

}  // namespace
}  // namespace velpow::hugepage
