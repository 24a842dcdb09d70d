// libvelpow on processors this machine need not be: the program answers the
// library's one question about the processor, the size of its second-level
// cache, itself (VELPOW_TEST_L2_BYTES, in bytes; 0 for a processor that does
// not say), and checks that a default context takes the lanes that size
// suits, says so and maps a table for each. What a context of each lane
// count hashes is the library's own test's (api_test.cpp), for every count.

#include <velpow.h>

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include "footprint.hpp"
#include "library.hpp"
#include "pow/tuning.hpp"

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

using velpow::testing::Ctx;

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

}  // namespace
