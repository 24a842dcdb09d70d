// libvelpow on processors this machine need not be: the program answers the
// library's one question about the processor, the size of its second-level
// cache, itself (VELPOW_TEST_L2_BYTES, in bytes; 0 for a processor that does
// not say), and checks that a default context takes the lanes that size
// suits, says so, maps a table for each, and that every batch it runs gives
// velpow_hash's digests.

#include <velpow.h>

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "footprint.hpp"
#include "library.hpp"
#include "pow/tuning.hpp"
#include "vectors.hpp"

namespace {

long reported_l2_bytes() {
  const char* text = std::getenv("VELPOW_TEST_L2_BYTES");
  return text == nullptr ? -1 : std::atol(text);
}

}  // namespace

// Exported from the program, so the library's call finds it before the C
// library's, as it finds every definition of the program's own.
extern "C" [[gnu::visibility("default")]] long sysconf(int name) noexcept {
  if (name == _SC_LEVEL2_CACHE_SIZE && reported_l2_bytes() >= 0) return reported_l2_bytes();
  static const auto real = reinterpret_cast<long (*)(int)>(::dlsym(RTLD_NEXT, "sysconf"));
  return real(name);
}

namespace {

using velpow::testing::Bytes;
using velpow::testing::Ctx;
using velpow::testing::expect_batch_gives;
using velpow::testing::header_at;
using velpow::testing::hex;

std::size_t address_space_bytes() { return velpow::testing::footprint().address_space; }

std::size_t context_address_space(std::uint32_t flags) {
  const std::size_t before = address_space_bytes();
  velpow_ctx* ctx = nullptr;
  EXPECT_EQ(velpow_ctx_new(&ctx, flags), VELPOW_OK);
  const std::size_t after = address_space_bytes();
  velpow_ctx_free(ctx);
  return after - before;
}

// A default context maps a 512 KiB table per lane beside the one of a
// VELPOW_ONE_LANE context (the same slack around each), as many as the
// cache suits, and velpow_ctx_lanes says how many. The margin, half a table,
// still tells each lane count from the next; it is for the heap, which may
// grow by a step (128 KiB and more) for either context's own bytes.
TEST(CacheLanes, ContextTakesTheLanesItsCacheSuits) {
  ASSERT_GE(reported_l2_bytes(), 0) << "VELPOW_TEST_L2_BYTES not set";
  const std::size_t lanes = velpow::tuning::lanes_for_l2(static_cast<std::size_t>(reported_l2_bytes()));
  Ctx c;
  EXPECT_EQ(velpow_ctx_lanes(c.ctx), lanes);
  const std::size_t one = context_address_space(VELPOW_ONE_LANE);
  const std::size_t batch = context_address_space(0);
  const double extra_tables = (static_cast<double>(batch) - static_cast<double>(one)) / (512 * 1024);
  EXPECT_NEAR(extra_tables, static_cast<double>(lanes - 1), 0.5) << "one lane " << one << " bytes, default " << batch;
}

// Runs of sandglass headers of every length from 1 to 7 between legacy
// headers, and every prefix of the list, so that each remainder a run leaves
// (none, one, two) comes at the end of a batch.
TEST(CacheLanes, EveryBatchEqualsHashOneByOne) {
  constexpr std::size_t lengths[] = {4, 55, 64, 65, 148, 149, 80};
  std::vector<Bytes> headers;
  std::uint8_t fill = 1;
  for (const std::size_t run : {3u, 1u, 2u, 4u, 5u, 7u}) {
    for (std::size_t k = 0; k < run; ++k) {
      const std::size_t length = lengths[k];
      headers.push_back(header_at(33550 + fill * 131u, length, fill));
      ++fill;
    }
    headers.push_back(header_at(33549 - fill, 80, fill));  // legacy
    ++fill;
  }
  headers.pop_back();

  Ctx one_lane(VELPOW_ONE_LANE);
  std::vector<std::string> expected;
  for (const Bytes& h : headers) {
    std::array<std::uint8_t, VELPOW_DIGEST_BYTES> digest{};
    ASSERT_EQ(velpow_hash(one_lane.ctx, h.data(), h.size(), digest.data()), VELPOW_OK);
    expected.push_back(hex(digest.data()));
  }

  Ctx batch;
  for (std::size_t n = 0; n <= headers.size(); n += (n < 12 ? 1 : 4)) expect_batch_gives(batch.ctx, headers, n, expected);
  // The known digests, each in every position of a run of three.
  const auto& vectors = velpow::testing::sandglass_vectors();
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::uint8_t* pointers[3];
    std::size_t lens[3];
    for (std::size_t k = 0; k < 3; ++k) {
      pointers[k] = vectors[1 + (k + shift) % 3].message.data();
      lens[k] = vectors[1 + (k + shift) % 3].message.size();
    }
    std::array<std::uint8_t, 3 * VELPOW_DIGEST_BYTES> digests{};
    ASSERT_EQ(velpow_hash_many(batch.ctx, pointers, lens, 3, digests.data(), nullptr), VELPOW_OK);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(hex(&digests[VELPOW_DIGEST_BYTES * k]), vectors[1 + (k + shift) % 3].digest_hex) << shift << " " << k;
    }
  }
}

// A header too short for a height in every position of a run of sandglass
// headers: the batch stops there with the digests before it written, and
// nothing at or after it.
TEST(CacheLanes, ShortHeaderStopsTheBatchInEveryPosition) {
  constexpr std::size_t count = 7;
  std::vector<Bytes> headers;
  for (std::uint32_t k = 0; k < count; ++k) headers.push_back(velpow::testing::fork_header(148, k));
  const Bytes short3 = {0x00, 0x00, 0x83};
  Ctx one_lane(VELPOW_ONE_LANE);
  std::vector<std::string> expected;
  for (const Bytes& h : headers) {
    std::array<std::uint8_t, VELPOW_DIGEST_BYTES> digest{};
    ASSERT_EQ(velpow_hash(one_lane.ctx, h.data(), h.size(), digest.data()), VELPOW_OK);
    expected.push_back(hex(digest.data()));
  }
  Ctx batch;
  for (std::size_t bad = 0; bad < count; ++bad) {
    std::vector<const std::uint8_t*> pointers;
    std::vector<std::size_t> lens;
    for (std::size_t i = 0; i < count; ++i) {
      pointers.push_back(i == bad ? short3.data() : headers[i].data());
      lens.push_back(i == bad ? short3.size() : headers[i].size());
    }
    std::vector<std::uint8_t> digests(VELPOW_DIGEST_BYTES * count, 0);
    std::size_t completed = 99;
    EXPECT_EQ(velpow_hash_many(batch.ctx, pointers.data(), lens.data(), count, digests.data(), &completed),
              VELPOW_ERR_SHORT_HEADER);
    EXPECT_EQ(completed, bad);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(hex(&digests[VELPOW_DIGEST_BYTES * i]), i < bad ? expected[i] : std::string(64, '0'))
          << "short header at " << bad << ", digest " << i;
    }
  }
}

}  // namespace
