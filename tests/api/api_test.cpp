// libvelpow as a host meets it: through the installed header and the shared
// library alone.

#include <velpow.h>

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emulation.hpp"
#include "footprint.hpp"
#include "library.hpp"
#include "vectors.hpp"

namespace {

using velpow::testing::Bytes;
using velpow::testing::BatchArrays;
using velpow::testing::Ctx;
using velpow::testing::expect_batch_gives;
using velpow::testing::fork_header;
using velpow::testing::hash_hex;
using velpow::testing::header_at;
using velpow::testing::hex;
using velpow::testing::sandglass_vectors;

// How long a forked child may take before it counts as hung.
constexpr unsigned probe_deadline_seconds = 20;

const std::string legacy_zero4 = velpow::testing::known_digest("height_0_4_bytes");
const std::string legacy_zero127 = velpow::testing::known_digest("zeros_127_bytes");

// Every flag combination is a different speed and never a different digest.
TEST(Api, EveryFlagSetGivesTheKnownDigests) {
  for (const std::uint32_t prefetch : {VELPOW_PREFETCH_DEFAULT, VELPOW_PREFETCH_NONE, VELPOW_PREFETCH_T0,
                                       VELPOW_PREFETCH_T1, VELPOW_PREFETCH_NTA}) {
    for (const std::uint32_t extra : {0u, VELPOW_BMI2, VELPOW_ONE_LANE, VELPOW_BMI2 | VELPOW_ONE_LANE}) {
      Ctx c(prefetch | extra);
      ASSERT_NE(c.ctx, nullptr);
      for (const auto& v : sandglass_vectors()) {
        if (v.message.size() < 4) continue;
        EXPECT_EQ(hash_hex(c.ctx, v.message), v.digest_hex) << v.name << " flags " << (prefetch | extra);
      }
    }
  }
  Ctx c;
  EXPECT_EQ(hash_hex(c.ctx, Bytes(4, 0)), legacy_zero4);
  EXPECT_EQ(hash_hex(c.ctx, Bytes(127, 0)), legacy_zero127);
  EXPECT_EQ(hash_hex(c.ctx, Bytes(4, 0)), legacy_zero4);  // Argon2 memory reused
  EXPECT_STREQ(velpow_ctx_error(c.ctx), "");
}

// Every prefetch value runs its own kernel; with BMI2 asked for, the BMI2
// kernel of that hint where the processor has it (T1 has none: T0's).
TEST(Api, KernelNameFollowsTheFlags) {
  struct Case {
    std::uint32_t prefetch;
    const char* plain;
    const char* bmi2;
  };
  // Whether this processor runs the BMI2 kernels, as the library decides it
  // (on Intel only with usable AVX): every flag set below must agree with it.
  const bool has_bmi2 = [] {
    Ctx probe(VELPOW_BMI2);
    return std::string_view(velpow_ctx_kernel(probe.ctx)).ends_with("_bmi2");
  }();
#if !defined(__x86_64__)
  EXPECT_FALSE(has_bmi2) << "BMI2 is an x86-64 extension";
#endif
  for (const Case& k : {Case{VELPOW_PREFETCH_DEFAULT, "t0_plain", "t0_bmi2"},
                        Case{VELPOW_PREFETCH_NONE, "none_plain", "none_bmi2"},
                        Case{VELPOW_PREFETCH_T0, "t0_plain", "t0_bmi2"},
                        Case{VELPOW_PREFETCH_T1, "t1_plain", "t0_bmi2"},
                        Case{VELPOW_PREFETCH_NTA, "nta_plain", "nta_bmi2"}}) {
    Ctx plain(k.prefetch);
    EXPECT_STREQ(velpow_ctx_kernel(plain.ctx), k.plain) << k.prefetch;
    Ctx bmi2(k.prefetch | VELPOW_BMI2 | VELPOW_ONE_LANE);
    EXPECT_STREQ(velpow_ctx_kernel(bmi2.ctx), has_bmi2 ? k.bmi2 : k.plain) << k.prefetch;
  }
}

// VELPOW_ONE_LANE is a different context, not only a different speed: one
// lane for batches, where a context without it pairs headers.
TEST(Api, OneLaneContextsBatchOneHeaderAtATime) {
  for (const std::uint32_t extra : {0u, VELPOW_PREFETCH_NTA | VELPOW_BMI2, VELPOW_RESERVE_LEGACY}) {
    Ctx one(VELPOW_ONE_LANE | extra), batch(extra);
    EXPECT_EQ(velpow_ctx_lanes(one.ctx), 1u) << extra;
    EXPECT_GE(velpow_ctx_lanes(batch.ctx), 2u) << extra;
    EXPECT_LE(velpow_ctx_lanes(batch.ctx), velpow_max_lanes()) << extra;
  }
  EXPECT_EQ(velpow_ctx_lanes(nullptr), 0u);
}

// Every lane count a context can be asked for is the one it takes and
// reports, with any other flag; VELPOW_LANES(1) is VELPOW_ONE_LANE. A count
// above the widest batch, or a wider one beside VELPOW_ONE_LANE, is refused.
TEST(Api, LaneFlagSetsTheContextsLaneCount) {
  ASSERT_GE(velpow_max_lanes(), 4u);
  ASSERT_LE(VELPOW_LANES(velpow_max_lanes()), VELPOW_LANES_MASK);
  for (std::size_t n = 1; n <= velpow_max_lanes(); ++n) {
    for (const std::uint32_t extra : {0u, VELPOW_PREFETCH_NTA | VELPOW_BMI2, VELPOW_RESERVE_LEGACY}) {
      Ctx c(VELPOW_LANES(n) | extra);
      EXPECT_EQ(velpow_ctx_lanes(c.ctx), n) << extra;
    }
  }
  Ctx one(VELPOW_ONE_LANE | VELPOW_LANES(1));
  EXPECT_EQ(velpow_ctx_lanes(one.ctx), 1u);
  velpow_ctx* ctx = reinterpret_cast<velpow_ctx*>(1);
  for (std::size_t n = velpow_max_lanes() + 1; n <= VELPOW_LANES_MASK / VELPOW_LANES(1); ++n) {
    EXPECT_EQ(velpow_ctx_new(&ctx, VELPOW_LANES(n)), VELPOW_ERR_FLAGS) << n;
    EXPECT_EQ(ctx, nullptr);
  }
  // Counts beyond the field, of every width and sign, never wrap into it,
  // alone or beside other flags.
  const std::uint32_t beyond[] = {
      VELPOW_LANES(0),          VELPOW_LANES(16),           VELPOW_LANES(17),
      VELPOW_LANES(0x102),      VELPOW_LANES(-1),           VELPOW_LANES(INT_MIN),
      VELPOW_LANES(0x1000002u), VELPOW_LANES(0x100000002ull), VELPOW_LANES(std::uint8_t{16}),
      VELPOW_LANES(SIZE_MAX),   VELPOW_LANES(std::int64_t{-4}),
  };
  for (const std::uint32_t flags : beyond) {
    for (const std::uint32_t extra : {0u, VELPOW_BMI2, VELPOW_ONE_LANE}) {
      EXPECT_EQ(velpow_ctx_new(&ctx, flags | extra), VELPOW_ERR_FLAGS) << std::hex << flags << ' ' << extra;
      EXPECT_EQ(ctx, nullptr);
    }
  }
  for (std::size_t n = 2; n <= velpow_max_lanes(); ++n) {
    EXPECT_EQ(velpow_ctx_new(&ctx, VELPOW_ONE_LANE | VELPOW_LANES(n)), VELPOW_ERR_FLAGS) << n;
    EXPECT_EQ(ctx, nullptr);
  }
}

// A batch's digests are velpow_hash's, whatever the mix of heights and
// lengths, the count's parity, or the pairing. Batches of the first 0 to 9
// headers end a run of sandglass headers at every place in a batch of every
// width; then the run ends on a legacy header (an Argon2id hash each, so few
// batches hold one), and the whole list has a run of more than the widest
// batch after it and ends on another.
TEST(Api, HashManyEqualsHashOneByOne) {
  std::vector<Bytes> headers;
  for (const std::size_t length : {4u, 55u, 56u, 63u, 64u, 65u, 148u, 149u}) {
    headers.push_back(header_at(33550 + static_cast<std::uint32_t>(length), length, 0x11));
  }
  headers.push_back(header_at(0xFFFFFFFF, 148, 0x33));
  const std::size_t first_legacy = headers.size();
  headers.push_back(header_at(33549, 148, 0x22));
  for (std::uint32_t k = 0; k <= velpow_max_lanes(); ++k) headers.push_back(header_at(33550 + k, 148, 0x55));
  headers.push_back(header_at(1, 80, 0x44));

  std::vector<std::string> one_by_one;
  {
    Ctx c(VELPOW_ONE_LANE);
    for (const Bytes& h : headers) one_by_one.push_back(hash_hex(c.ctx, h));
  }
  std::vector<std::uint32_t> flags = {0u, VELPOW_ONE_LANE};
  for (std::size_t n = 2; n <= velpow_max_lanes(); ++n) flags.push_back(VELPOW_LANES(n));
  for (const std::uint32_t f : flags) {
    SCOPED_TRACE("flags " + std::to_string(f));
    Ctx c(f);
    for (std::size_t n = 0; n <= first_legacy + 1; ++n) expect_batch_gives(c.ctx, headers, n, one_by_one);
    expect_batch_gives(c.ctx, headers, headers.size(), one_by_one);
  }
  Ctx c;
  std::size_t completed = 99;
  EXPECT_EQ(velpow_hash_many(c.ctx, nullptr, nullptr, 0, nullptr, &completed), VELPOW_OK);
  EXPECT_EQ(completed, 0u);
}

TEST(Api, HashManyStopsAtTheFirstFailingHeader) {
  const Bytes good = fork_header(148, 7);
  const Bytes short3 = {0x00, 0x00, 0x83};
  const std::uint8_t* headers[] = {good.data(), good.data(), good.data(), short3.data(), good.data()};
  const std::size_t lens[] = {good.size(), good.size(), good.size(), short3.size(), good.size()};
  Ctx c;
  std::vector<std::uint8_t> digests(VELPOW_DIGEST_BYTES * 5, 0);
  std::size_t completed = 0;
  EXPECT_EQ(velpow_hash_many(c.ctx, headers, lens, 5, digests.data(), &completed), VELPOW_ERR_SHORT_HEADER);
  EXPECT_EQ(completed, 3u);
  EXPECT_STREQ(velpow_ctx_error(c.ctx), "header too short for height: 3 bytes");
  const std::string expected = hash_hex(c.ctx, good);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(hex(&digests[VELPOW_DIGEST_BYTES * i]), expected);
  EXPECT_EQ(hex(&digests[VELPOW_DIGEST_BYTES * 3]), std::string(64, '0'));
  EXPECT_EQ(hex(&digests[VELPOW_DIGEST_BYTES * 4]), std::string(64, '0'));

  headers[1] = nullptr;
  EXPECT_EQ(velpow_hash_many(c.ctx, headers, lens, 5, digests.data(), &completed), VELPOW_ERR_NULL);
  EXPECT_EQ(completed, 1u);
}

// Every lane count, a header too short for a height in every position of
// its first batch and of the next: the batch stops there, the digests before
// it written, nothing at or after it.
TEST(Api, ShortHeaderStopsEveryWidthInEveryPosition) {
  for (std::size_t lanes = 2; lanes <= velpow_max_lanes(); ++lanes) {
    const std::size_t count = lanes + 1;
    std::vector<Bytes> headers;
    for (std::uint32_t k = 0; k < count; ++k) headers.push_back(fork_header(148, k));
    Ctx c(VELPOW_LANES(lanes));
    std::vector<std::string> expected;
    for (const Bytes& h : headers) expected.push_back(hash_hex(c.ctx, h));
    for (std::size_t bad = 0; bad < count; ++bad) {
      std::vector<Bytes> with_short = headers;
      with_short[bad] = {0x00, 0x00, 0x83};
      const BatchArrays arrays(with_short);
      std::vector<std::uint8_t> digests(VELPOW_DIGEST_BYTES * count, 0);
      std::size_t completed = 99;
      EXPECT_EQ(velpow_hash_many(c.ctx, arrays.pointers.data(), arrays.lens.data(), count, digests.data(), &completed),
                VELPOW_ERR_SHORT_HEADER);
      EXPECT_EQ(completed, bad);
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(hex(&digests[VELPOW_DIGEST_BYTES * i]), i < bad ? expected[i] : std::string(64, '0'))
            << lanes << " lanes, short header at " << bad << ", digest " << i;
      }
    }
  }
}

TEST(Api, ErrorsAreStatusesWithTexts) {
  velpow_ctx* ctx = reinterpret_cast<velpow_ctx*>(1);
  EXPECT_EQ(velpow_ctx_new(nullptr, 0), VELPOW_ERR_NULL);
  for (const std::uint32_t flags : {0x5u, 0x6u, 0x7u, 0x40u, 0x80000000u}) {
    EXPECT_EQ(velpow_ctx_new(&ctx, flags), VELPOW_ERR_FLAGS) << flags;
    EXPECT_EQ(ctx, nullptr);
  }
  Ctx c;
  std::array<std::uint8_t, VELPOW_DIGEST_BYTES> digest{};
  const std::uint8_t three[] = {0, 0, 0x83};
  EXPECT_EQ(velpow_hash(nullptr, three, 4, digest.data()), VELPOW_ERR_NULL);
  EXPECT_EQ(velpow_hash(c.ctx, nullptr, 4, digest.data()), VELPOW_ERR_NULL);
  EXPECT_EQ(velpow_hash(c.ctx, three, 3, nullptr), VELPOW_ERR_NULL);
  EXPECT_EQ(velpow_hash(c.ctx, three, 3, digest.data()), VELPOW_ERR_SHORT_HEADER);
  EXPECT_STREQ(velpow_ctx_error(c.ctx), "header too short for height: 3 bytes");
  EXPECT_EQ(velpow_hash_many(c.ctx, nullptr, nullptr, 1, digest.data(), nullptr), VELPOW_ERR_NULL);
  EXPECT_EQ(digest, (std::array<std::uint8_t, VELPOW_DIGEST_BYTES>{}));

  for (const int status : {VELPOW_OK, VELPOW_ERR_NULL, VELPOW_ERR_SHORT_HEADER, VELPOW_ERR_FLAGS,
                           VELPOW_ERR_NOMEM, VELPOW_ERR_ARGON2, VELPOW_ERR_INTERNAL, VELPOW_ERR_OVERLAP, 1, -8,
                           -1000}) {
    const std::string text = velpow_strerror(status);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(text[0]))) << text;
  }
  EXPECT_STREQ(velpow_strerror(-1000), "unknown status");
  EXPECT_STRNE(velpow_strerror(VELPOW_ERR_NOMEM), velpow_strerror(VELPOW_ERR_ARGON2));
  velpow_ctx_free(nullptr);
  EXPECT_STREQ(velpow_ctx_error(nullptr), "");
  EXPECT_STREQ(velpow_ctx_kernel(nullptr), "");
}

TEST(Api, Argon2FailureKeepsTheLibrarysReason) {
  // Address space only: the length is refused before a byte is read.
  const std::size_t length = std::size_t{1} << 32;
  void* reserved = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  Ctx c;
  std::array<std::uint8_t, VELPOW_DIGEST_BYTES> digest{};
  EXPECT_EQ(velpow_hash(c.ctx, static_cast<const std::uint8_t*>(reserved), length, digest.data()),
            VELPOW_ERR_ARGON2);
  ::munmap(reserved, length);
  EXPECT_STREQ(velpow_ctx_error(c.ctx), "password is too long");
  EXPECT_EQ(hash_hex(c.ctx, Bytes(4, 0)), legacy_zero4);  // the context is still usable
  EXPECT_STREQ(velpow_ctx_error(c.ctx), "");
}

TEST(Api, BelowTargetIsStrictBigEndianComparison) {
  struct Case {
    int byte;           // the byte that differs, -1 for none
    std::uint8_t d, t;  // its value in digest and target
    int expected;
  };
  for (const Case& k : {Case{-1, 0, 0, 0}, Case{0, 0x01, 0x02, 1}, Case{0, 0x02, 0x01, 0},
                        Case{31, 0x00, 0x01, 1}, Case{31, 0x01, 0x00, 0}, Case{5, 0x7F, 0x80, 1}}) {
    std::array<std::uint8_t, 32> digest{}, target{};
    digest.fill(0x55);
    target.fill(0x55);
    if (k.byte >= 0) {
      digest[k.byte] = k.d;
      target[k.byte] = k.t;
    }
    EXPECT_EQ(velpow_below_target(digest.data(), target.data()), k.expected) << k.byte;
  }
  // An earlier byte outweighs every later one.
  std::array<std::uint8_t, 32> digest{}, target{};
  digest.fill(0xFF);
  digest[0] = 0x00;
  target[0] = 0x01;
  EXPECT_EQ(velpow_below_target(digest.data(), target.data()), 1);
  EXPECT_EQ(velpow_below_target(nullptr, target.data()), 0);
}

TEST(Api, VersionMatchesTheHeader) {
  EXPECT_STREQ(velpow_version_string(), VELPOW_VERSION_STRING);
  EXPECT_EQ(std::to_string(VELPOW_VERSION_MAJOR) + "." + std::to_string(VELPOW_VERSION_MINOR) + "." +
                std::to_string(VELPOW_VERSION_PATCH),
            VELPOW_VERSION_STRING);
  EXPECT_EQ(velpow_digest_bytes(), 32u);

  // The number orders versions as their parts do, and the library's is the
  // header's.
  EXPECT_EQ(velpow_version_number(), VELPOW_VERSION_NUMBER);
  EXPECT_EQ(VELPOW_VERSION_NUMBER,
            VELPOW_VERSION_ENCODE(VELPOW_VERSION_MAJOR, VELPOW_VERSION_MINOR, VELPOW_VERSION_PATCH));
  EXPECT_EQ(VELPOW_VERSION_ENCODE(1, 1, 0), 0x010100u);
  EXPECT_GE(velpow_version_number(), VELPOW_VERSION_ENCODE(1, 1, 0));
  EXPECT_LT(VELPOW_VERSION_ENCODE(1, 0, 255), VELPOW_VERSION_ENCODE(1, 1, 0));
  EXPECT_LT(VELPOW_VERSION_ENCODE(1, 255, 255), VELPOW_VERSION_ENCODE(2, 0, 0));
}

// Each call is bound to the version node of the release that brought it,
// read back through the loader.
TEST(Api, SymbolsCarryTheirVersionNodes) {
  void* self = ::dlopen("libvelpow.so.1", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(self, nullptr) << ::dlerror();
  // The calls and their nodes as the Debian symbols file lists them: " name@node version".
  std::map<std::string, std::vector<std::string>> nodes;
  std::ifstream symbols(VELPOW_SYMBOLS_FILE);
  for (std::string line; std::getline(symbols, line);) {
    const std::size_t at = line.find('@'), end = line.find(' ', at);
    if (line.starts_with(" velpow_") && at != std::string::npos) {
      nodes[line.substr(at + 1, end - at - 1)].push_back(line.substr(1, at - 1));
    }
  }
  ASSERT_GE(nodes.size(), 3u) << VELPOW_SYMBOLS_FILE;
  for (const auto& [node, names] : nodes) {
    for (const std::string& name : names) {
      EXPECT_NE(::dlvsym(self, name.c_str(), node.c_str()), nullptr) << name << "@" << node;
      for (const auto& [other, unused] : nodes) {
        if (other != node) {
          EXPECT_EQ(::dlvsym(self, name.c_str(), other.c_str()), nullptr) << name << "@" << other;
        }
      }
    }
  }
  EXPECT_EQ(::dlvsym(self, "velpow_verify", "VELPOW_1.1"), reinterpret_cast<void*>(&velpow_verify));
  ::dlclose(self);
}

Bytes with_height(std::uint32_t height, std::size_t length) { return header_at(height, length, 0); }

void store_height(std::uint8_t* header, std::uint32_t height) {
  for (int k = 0; k < 4; ++k) header[k] = static_cast<std::uint8_t>(height >> (24 - 8 * k));
}

// The height rule without a hash: the legacy side ends just below the fork.
TEST(Api, HeaderHeightFollowsTheForkRule) {
  EXPECT_EQ(VELPOW_FORK_HEIGHT, 33550u);
  EXPECT_EQ(velpow_fork_height(), VELPOW_FORK_HEIGHT);
  struct Case {
    std::uint32_t height;
    int legacy;
  };
  for (const Case& k : {Case{0, 1}, Case{33549, 1}, Case{33550, 0}, Case{33551, 0}, Case{0xFFFFFFFF, 0}}) {
    for (const std::size_t length : {4u, 148u}) {
      const Bytes header = with_height(k.height, length);
      std::uint32_t height = 7;
      int legacy = 7;
      ASSERT_EQ(velpow_header_height(header.data(), header.size(), &height, &legacy), VELPOW_OK);
      EXPECT_EQ(height, k.height);
      EXPECT_EQ(legacy, k.legacy) << k.height;
      EXPECT_EQ(velpow_header_height(header.data(), header.size(), nullptr, nullptr), VELPOW_OK);
    }
  }
  std::uint32_t height = 7;
  int legacy = 7;
  const Bytes three = {0, 0, 0x83};
  EXPECT_EQ(velpow_header_height(three.data(), three.size(), &height, &legacy), VELPOW_ERR_SHORT_HEADER);
  EXPECT_EQ(velpow_header_height(nullptr, 4, &height, &legacy), VELPOW_ERR_NULL);
  EXPECT_EQ(height, 7u);
  EXPECT_EQ(legacy, 7);
}

using Word256 = std::array<std::uint8_t, VELPOW_DIGEST_BYTES>;

Word256 from_hex(const std::string& text) {
  Word256 out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

// `value` + `delta` (+1 or -1) as a 256-bit big-endian number.
Word256 step(Word256 value, int delta) {
  for (std::size_t i = value.size(); i-- > 0;) {
    const std::uint8_t before = value[i];
    value[i] = static_cast<std::uint8_t>(before + delta);
    if ((delta > 0 && before != 0xFF) || (delta < 0 && before != 0x00)) break;
  }
  return value;
}

// A header meets its target when its digest is strictly below it: known
// digests on both sides of the fork, against targets one below, equal and
// one above.
TEST(Api, VerifyComparesTheDigestWithItsTarget) {
  for (const char* name : {"fork_height_4_bytes", "header_148_nonce_1", "height_0_4_bytes"}) {
    const auto& vector = velpow::testing::known_vector(name);
    const Word256 digest = from_hex(vector.digest_hex);
    struct Case {
      Word256 target;
      int valid;
    };
    for (const std::uint32_t flags : {0u, VELPOW_ONE_LANE | VELPOW_RESERVE_LEGACY}) {
      Ctx c(flags);
      for (const Case& k : {Case{step(digest, -1), 0}, Case{digest, 0}, Case{step(digest, +1), 1}}) {
        int valid = 7;
        ASSERT_EQ(velpow_verify(c.ctx, vector.message.data(), vector.message.size(), k.target.data(), &valid),
                  VELPOW_OK)
            << velpow_ctx_error(c.ctx);
        EXPECT_EQ(valid, k.valid) << name;
      }
    }
  }
  // The carry and borrow of the targets above reach past one byte.
  EXPECT_EQ(step(from_hex(std::string(62, '0') + "ff"), +1), from_hex(std::string(60, '0') + "0100"));
  EXPECT_EQ(step(from_hex(std::string(60, '0') + "0100"), -1), from_hex(std::string(62, '0') + "ff"));

  Ctx c;
  const Word256 any{};
  const Bytes three = {0, 0, 0x83};
  int valid = 7;
  EXPECT_EQ(velpow_verify(c.ctx, three.data(), three.size(), any.data(), &valid), VELPOW_ERR_SHORT_HEADER);
  EXPECT_EQ(valid, 0);
  EXPECT_STREQ(velpow_ctx_error(c.ctx), "header too short for height: 3 bytes");
  valid = 7;
  EXPECT_EQ(velpow_verify(c.ctx, three.data(), 4, nullptr, &valid), VELPOW_ERR_NULL);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(velpow_verify(c.ctx, three.data(), 4, any.data(), nullptr), VELPOW_ERR_NULL);
  EXPECT_EQ(velpow_verify(nullptr, three.data(), 4, any.data(), &valid), VELPOW_ERR_NULL);
}

// The batch twin stops at the first header that misses its target or
// cannot be hashed, wherever it falls in the runs the batch is cut into.
TEST(Api, VerifyManyReportsTheLeadingValidHeaders) {
  std::vector<Bytes> headers;
  for (std::uint32_t i = 0; i < 30; ++i) headers.push_back(header_at(33550 + i, 100 + i, 0x5A));
  headers[5] = header_at(33549, 80, 0x11);  // one legacy header among them
  const BatchArrays arrays(headers);
  const auto& pointers = arrays.pointers;
  const auto& lens = arrays.lens;
  Ctx reference;
  std::vector<std::uint8_t> just_above;  // every header valid
  for (const Bytes& h : headers) {
    const Word256 digest = from_hex(hash_hex(reference.ctx, h));
    const Word256 target = step(digest, +1);
    just_above.insert(just_above.end(), target.begin(), target.end());
  }
  // Every target just above its digest, but header i's equal to it.
  const auto digest_as_target = [&](std::size_t i) {
    std::vector<std::uint8_t> targets = just_above;
    Word256 equal;
    std::copy_n(&just_above[i * VELPOW_DIGEST_BYTES], VELPOW_DIGEST_BYTES, equal.begin());
    equal = step(equal, -1);
    std::copy(equal.begin(), equal.end(), targets.begin() + static_cast<std::ptrdiff_t>(i * VELPOW_DIGEST_BYTES));
    return targets;
  };
  struct Case {
    std::uint32_t flags;
    std::vector<std::size_t> invalid;  // the header whose target is its digest
  };
  // Run boundaries at 24: the first header of a run, the last, and one in a
  // run that is cut short.
  for (const Case& k : {Case{0, {0, 23, 24, 29}}, Case{VELPOW_ONE_LANE, {5}}}) {
    Ctx c(k.flags);
    std::size_t valid = 99;
    ASSERT_EQ(velpow_verify_many(c.ctx, pointers.data(), lens.data(), just_above.data(), headers.size(), &valid),
              VELPOW_OK);
    EXPECT_EQ(valid, headers.size());
    for (const std::size_t invalid : k.invalid) {
      const std::vector<std::uint8_t> targets = digest_as_target(invalid);
      ASSERT_EQ(velpow_verify_many(c.ctx, pointers.data(), lens.data(), targets.data(), headers.size(), &valid),
                VELPOW_OK);
      EXPECT_EQ(valid, invalid) << "flags " << k.flags;
    }
  }
  // A header that cannot be hashed before any invalid one gives its status;
  // an invalid one before it, the count.
  Ctx c;
  std::size_t valid = 99;
  std::vector<std::size_t> short_lens = lens;
  short_lens[26] = 3;
  EXPECT_EQ(velpow_verify_many(c.ctx, pointers.data(), short_lens.data(), just_above.data(), headers.size(), &valid),
            VELPOW_ERR_SHORT_HEADER);
  EXPECT_EQ(valid, 26u);
  const std::vector<std::uint8_t> earlier_invalid = digest_as_target(25);
  EXPECT_EQ(velpow_verify_many(c.ctx, pointers.data(), short_lens.data(), earlier_invalid.data(), headers.size(),
                               &valid),
            VELPOW_OK);
  EXPECT_EQ(valid, 25u);
  EXPECT_STREQ(velpow_ctx_error(c.ctx), "");

  EXPECT_EQ(velpow_verify_many(c.ctx, nullptr, nullptr, nullptr, 0, &valid), VELPOW_OK);
  EXPECT_EQ(valid, 0u);
  EXPECT_EQ(velpow_verify_many(c.ctx, pointers.data(), lens.data(), just_above.data(), 2, nullptr), VELPOW_ERR_NULL);
  valid = 99;
  EXPECT_EQ(velpow_verify_many(c.ctx, pointers.data(), lens.data(), nullptr, 2, &valid), VELPOW_ERR_NULL);
  EXPECT_EQ(valid, 0u);
  for (const bool null_headers : {true, false}) {
    valid = 99;
    EXPECT_EQ(velpow_verify_many(c.ctx, null_headers ? nullptr : pointers.data(), null_headers ? lens.data() : nullptr,
                                 just_above.data(), 2, &valid),
              VELPOW_ERR_NULL);
    EXPECT_EQ(valid, 0u);
  }
}

// Digests written over a header (or over the arrays that find the headers)
// would feed later headers their predecessors' digests: such a batch is
// refused before anything is written. One digest over its own header is
// harmless.
TEST(Api, OverlappingDigestsAreRefused) {
  constexpr std::size_t n = 6, length = 148, stride = 32;
  const auto arena_for = [] {
    std::vector<std::uint8_t> arena(stride * n + length + VELPOW_DIGEST_BYTES * n);
    for (std::size_t i = 0; i < arena.size(); ++i) arena[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < n; ++i) store_height(&arena[stride * i], 33550 + static_cast<std::uint32_t>(i));
    return arena;
  };
  for (const std::uint32_t flags : {0u, VELPOW_ONE_LANE}) {
    Ctx c(flags);
    std::vector<std::uint8_t> arena = arena_for();
    const std::vector<std::uint8_t> before = arena;
    std::vector<const std::uint8_t*> headers;
    std::vector<std::size_t> lens(n, length);
    for (std::size_t i = 0; i < n; ++i) headers.push_back(&arena[stride * i]);
    std::size_t completed = 99;
    EXPECT_EQ(velpow_hash_many(c.ctx, headers.data(), lens.data(), n, &arena[stride], &completed),
              VELPOW_ERR_OVERLAP);
    EXPECT_EQ(completed, 0u);
    EXPECT_STREQ(velpow_ctx_error(c.ctx), "digests overlap header 0");
    EXPECT_EQ(arena, before);
    // Over the last header only, by its last byte.
    const std::size_t last_end = stride * (n - 1) + length;
    EXPECT_EQ(velpow_hash_many(c.ctx, headers.data(), lens.data(), n, &arena[last_end - 1], &completed),
              VELPOW_ERR_OVERLAP);
    EXPECT_EQ(arena, before);
    // Over the arrays of pointers and lengths.
    std::vector<std::uint8_t> room(VELPOW_DIGEST_BYTES * n + 64);
    std::vector<std::size_t> lens_in_room(room.size() / sizeof(std::size_t), length);
    EXPECT_EQ(velpow_hash_many(c.ctx, headers.data(), lens_in_room.data(), n,
                               reinterpret_cast<std::uint8_t*>(lens_in_room.data()) + 8, &completed),
              VELPOW_ERR_OVERLAP);
    EXPECT_EQ(velpow_hash_many(c.ctx, headers.data(), lens.data(), n,
                               reinterpret_cast<std::uint8_t*>(headers.data()), &completed),
              VELPOW_ERR_OVERLAP);
    EXPECT_STREQ(velpow_ctx_error(c.ctx), "digests overlap the headers or lens array");
    // Right after the last header: no overlap, and the digests are those of
    // the headers one by one.
    ASSERT_EQ(velpow_hash_many(c.ctx, headers.data(), lens.data(), n, &arena[last_end], &completed), VELPOW_OK);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(hex(&arena[last_end + VELPOW_DIGEST_BYTES * i]),
                hash_hex(c.ctx, Bytes(before.begin() + stride * i, before.begin() + stride * i + length)))
          << i;
    }
  }
  // In place: the digest over its own header.
  Ctx c;
  const auto& vector = velpow::testing::known_vector("header_148_nonce_1");
  Bytes header = vector.message;
  ASSERT_EQ(velpow_hash(c.ctx, header.data(), header.size(), header.data()), VELPOW_OK);
  EXPECT_EQ(hex(header.data()), vector.digest_hex);
}

// The overlap rule at its edges: digests that end where a header or the
// pointer array begins, or begin where one ends, are allowed and correct;
// one byte further is refused. The pointer array is n pointers long, not n
// bytes.
TEST(Api, OverlapIsRefusedToTheByte) {
  constexpr std::size_t n = 4, length = 80, bytes = VELPOW_DIGEST_BYTES * n;
  for (const std::uint32_t flags : {0u, VELPOW_ONE_LANE}) {
    Ctx c(flags);
    // [room for the digests][header 0 .. header n-1][room for the digests]
    std::vector<std::uint8_t> arena(bytes + n * length + bytes, 0);
    std::vector<const std::uint8_t*> headers;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t* at = &arena[bytes + i * length];
      std::memset(at, static_cast<int>(i + 1), length);
      store_height(at, 33550 + static_cast<std::uint32_t>(i));
      headers.push_back(at);
      expected.push_back(hash_hex(c.ctx, Bytes(at, at + length)));
    }
    const std::vector<std::size_t> lens(n, length);
    const auto hash_into = [&](const std::uint8_t* const* pointers, std::uint8_t* digests) {
      std::size_t completed = 99;
      const int status = velpow_hash_many(c.ctx, pointers, lens.data(), n, digests, &completed);
      if (status == VELPOW_OK) {
        EXPECT_EQ(completed, n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hex(digests + VELPOW_DIGEST_BYTES * i), expected[i]) << i;
      }
      return status;
    };
    const std::uint8_t* const first = headers.front();
    const std::uint8_t* const end = headers.back() + length;
    EXPECT_EQ(hash_into(headers.data(), &arena[0]), VELPOW_OK) << "ending where header 0 begins";
    EXPECT_EQ(hash_into(headers.data(), &arena[1]), VELPOW_ERR_OVERLAP) << "ending a byte into header 0";
    EXPECT_EQ(hash_into(headers.data(), &arena[first - arena.data() + length - bytes]), VELPOW_ERR_OVERLAP)
        << "ending at header 0's end";
    EXPECT_EQ(hash_into(headers.data(), &arena[end - arena.data()]), VELPOW_OK) << "beginning where the last ends";
    EXPECT_EQ(hash_into(headers.data(), &arena[end - arena.data() - 1]), VELPOW_ERR_OVERLAP)
        << "beginning on the last header's last byte";

    // The pointer array in the middle of room for digests on either side.
    const std::size_t side = bytes / sizeof(const std::uint8_t*);
    std::vector<const std::uint8_t*> room(side + n + side, nullptr);
    std::copy(headers.begin(), headers.end(), room.begin() + side);
    const std::uint8_t* const* pointers = &room[side];
    const auto at = [&](std::size_t pointer, std::ptrdiff_t byte) {
      return reinterpret_cast<std::uint8_t*>(&room[pointer]) + byte;
    };
    EXPECT_EQ(hash_into(pointers, at(0, 0)), VELPOW_OK) << "ending where the pointers begin";
    EXPECT_EQ(hash_into(pointers, at(0, 1)), VELPOW_ERR_OVERLAP) << "ending a byte into the pointers";
    EXPECT_EQ(hash_into(pointers, at(side + n - 1, 0)), VELPOW_ERR_OVERLAP) << "over the last pointer";
    EXPECT_EQ(hash_into(pointers, at(side + n, -1)), VELPOW_ERR_OVERLAP) << "over the last pointer's last byte";
    EXPECT_EQ(hash_into(pointers, at(side + n, 0)), VELPOW_OK) << "beginning where the pointers end";
    // And over the last length.
    std::vector<std::size_t> long_lens(n + side, length);
    std::size_t completed = 99;
    EXPECT_EQ(velpow_hash_many(c.ctx, headers.data(), long_lens.data(), n,
                               reinterpret_cast<std::uint8_t*>(&long_lens[n - 1]), &completed),
              VELPOW_ERR_OVERLAP);
    EXPECT_EQ(completed, 0u);

    // `completed` inside the digests, at every alignment the room allows:
    // refused, and neither a digest nor the count written.
    for (std::size_t at = 0; at + sizeof(std::size_t) <= bytes; at += 4) {
      std::vector<std::uint8_t> out(bytes, 0xEE);
      std::size_t* count = reinterpret_cast<std::size_t*>(out.data() + at);
      EXPECT_EQ(velpow_hash_many(c.ctx, headers.data(), lens.data(), n, out.data(), count), VELPOW_ERR_OVERLAP) << at;
      EXPECT_EQ(out, std::vector<std::uint8_t>(bytes, 0xEE)) << at;
    }
    // Straddling either end of them, too; just outside, allowed.
    std::vector<std::uint8_t> wide(bytes + 2 * sizeof(std::size_t), 0xEE);
    std::uint8_t* const digests = wide.data() + sizeof(std::size_t);
    for (const std::ptrdiff_t at : {std::ptrdiff_t{-1}, static_cast<std::ptrdiff_t>(bytes) - 1}) {
      std::size_t* count = reinterpret_cast<std::size_t*>(digests + at);
      EXPECT_EQ(velpow_hash_many(c.ctx, headers.data(), lens.data(), n, digests, count), VELPOW_ERR_OVERLAP) << at;
    }
    for (const std::ptrdiff_t at : {-static_cast<std::ptrdiff_t>(sizeof(std::size_t)), static_cast<std::ptrdiff_t>(bytes)}) {
      std::size_t* count = reinterpret_cast<std::size_t*>(digests + at);
      ASSERT_EQ(velpow_hash_many(c.ctx, headers.data(), lens.data(), n, digests, count), VELPOW_OK) << at;
      std::size_t written;
      std::memcpy(&written, count, sizeof written);
      EXPECT_EQ(written, n);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hex(digests + VELPOW_DIGEST_BYTES * i), expected[i]) << i;
    }
  }
}

// The counts a batch reports are written after its last hash: pointed into
// a later header, a target or an array, they change no digest and no
// verdict, whatever the lane count.
TEST(Api, CountsAreWrittenAfterTheWork) {
  constexpr std::size_t n = 7, length = 96;
  for (const std::uint32_t flags : {0u, VELPOW_ONE_LANE}) {
    Ctx c(flags);
    std::vector<std::size_t> storage(n * length / sizeof(std::size_t) + 1);
    auto* arena = reinterpret_cast<std::uint8_t*>(storage.data());
    std::vector<const std::uint8_t*> headers;
    std::vector<std::string> expected;
    std::vector<std::uint8_t> targets;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t* at = arena + i * length;
      std::memset(at, 0xA0 + static_cast<int>(i), length);
      store_height(at, i == 3 ? 7 : 33550 + static_cast<std::uint32_t>(i));  // a legacy header among them
      headers.push_back(at);
      expected.push_back(hash_hex(c.ctx, Bytes(at, at + length)));
      const Word256 target = step(from_hex(expected.back()), +1);
      targets.insert(targets.end(), target.begin(), target.end());
    }
    const std::vector<std::size_t> lens(n, length);
    // `completed` in the last header, and in the lens array.
    std::vector<std::uint8_t> digests(VELPOW_DIGEST_BYTES * n);
    std::size_t* in_last = reinterpret_cast<std::size_t*>(arena + (n - 1) * length + 8);
    ASSERT_EQ(velpow_hash_many(c.ctx, headers.data(), lens.data(), n, digests.data(), in_last), VELPOW_OK);
    EXPECT_EQ(*in_last, n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hex(&digests[VELPOW_DIGEST_BYTES * i]), expected[i]) << i;
    std::memset(in_last, 0xA0 + static_cast<int>(n - 1), sizeof *in_last);
    std::vector<std::size_t> lens_copy = lens;
    ASSERT_EQ(velpow_hash_many(c.ctx, headers.data(), lens_copy.data(), n, digests.data(), &lens_copy[n - 1]),
              VELPOW_OK);
    EXPECT_EQ(hex(&digests[VELPOW_DIGEST_BYTES * (n - 1)]), expected[n - 1]);

    // `valid` in the last target, then in the last header: all still valid.
    std::size_t* in_target = reinterpret_cast<std::size_t*>(&targets[(n - 1) * VELPOW_DIGEST_BYTES]);
    const std::size_t kept_target = *in_target;
    ASSERT_EQ(velpow_verify_many(c.ctx, headers.data(), lens.data(), targets.data(), n, in_target), VELPOW_OK);
    EXPECT_EQ(*in_target, n);
    *in_target = kept_target;
    ASSERT_EQ(velpow_verify_many(c.ctx, headers.data(), lens.data(), targets.data(), n, in_last), VELPOW_OK);
    EXPECT_EQ(*in_last, n);
    std::memset(in_last, 0xA0 + static_cast<int>(n - 1), sizeof *in_last);

    // velpow_verify's `valid` inside its own header: the verdict of the
    // header as given, on both sides of the digest.
    int* in_header = reinterpret_cast<int*>(arena + 8);
    ASSERT_EQ(velpow_verify(c.ctx, headers[0], length, &targets[0], in_header), VELPOW_OK);
    EXPECT_EQ(*in_header, 1);
    std::memset(in_header, 0xA0, sizeof *in_header);
    const Word256 equal = from_hex(expected[0]);
    ASSERT_EQ(velpow_verify(c.ctx, headers[0], length, equal.data(), in_header), VELPOW_OK);
    EXPECT_EQ(*in_header, 0);
  }
}

// Once a header misses its target, verify_many hashes nothing after the
// side-by-side group that holds it. What follows is a legacy header whose
// bytes past its height are unreadable: hashing it ends the child by a
// fault, reading its height does not.
TEST(Api, VerifyManyHashesNothingAfterTheFirstInvalidGroup) {
  const long page = ::sysconf(_SC_PAGESIZE);
  auto* pages = static_cast<std::uint8_t*>(
      ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  std::uint8_t* guarded = pages + page - 4;
  store_height(guarded, 5);
  ASSERT_EQ(::mprotect(pages + page, page, PROT_NONE), 0);

  const Bytes a = fork_header(148, 0), b = fork_header(148, 1);
  std::string da, db;
  {
    Ctx c;
    da = hash_hex(c.ctx, a);
    db = hash_hex(c.ctx, b);
  }
  const Word256 meets_a = step(from_hex(da), +1), meets_b = step(from_hex(db), +1), misses{};
  struct Case {
    const char* name;
    std::vector<Word256> targets;  // for a, b, then the guarded header
    std::size_t valid;             // -1: the guarded header must be hashed
  };
  Word256 any;
  any.fill(0xFF);
  const std::vector<Case> cases = {
      {"first misses", {misses, meets_b, any}, 0},
      {"second misses", {meets_a, misses, any}, 1},
      {"both meet: the guarded header is hashed", {meets_a, meets_b, any}, SIZE_MAX},
  };
  for (const std::uint32_t flags : {0u, VELPOW_ONE_LANE}) {
    for (const Case& k : cases) {
      const std::uint8_t* headers[] = {a.data(), b.data(), guarded};
      const std::size_t lens[] = {a.size(), b.size(), 80};
      std::vector<std::uint8_t> targets;
      for (const Word256& t : k.targets) targets.insert(targets.end(), t.begin(), t.end());
      const pid_t pid = ::fork();
      ASSERT_NE(pid, -1);
      if (pid == 0) {
        ::alarm(probe_deadline_seconds);
        Ctx c(flags);
        std::size_t valid = 99;
        const int status = velpow_verify_many(c.ctx, headers, lens, targets.data(), 3, &valid);
        ::_exit(status == VELPOW_OK && valid == k.valid ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (k.valid == SIZE_MAX) {
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << k.name << ", flags " << flags;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << k.name << ", flags " << flags << ": status " << status;
      }
    }
  }
  ::munmap(pages, 2 * page);
}

// Contexts on several threads at once, each checked against the known
// digests; ThreadSanitizer watches this in the sanitizer build.
TEST(Api, ContextsRunConcurrently) {
  const Bytes a = fork_header(148, 0), b = fork_header(148, 1), legacy(4, 0);
  const std::string da = sandglass_vectors()[2].digest_hex, db = sandglass_vectors()[3].digest_hex;
  std::vector<std::thread> threads;
  std::array<int, 3> failures{};
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      velpow_ctx* ctx = nullptr;
      if (velpow_ctx_new(&ctx, t == 2 ? VELPOW_BMI2 : 0) != VELPOW_OK) {
        ++failures[t];
        return;
      }
      // A legacy header too: each thread lends its own Argon2 memory.
      const std::uint8_t* headers[] = {a.data(), legacy.data(), b.data()};
      const std::size_t lens[] = {a.size(), legacy.size(), b.size()};
      std::array<std::uint8_t, 3 * VELPOW_DIGEST_BYTES> out{};
      for (int round = 0; round < 2; ++round) {
        if (velpow_hash_many(ctx, headers, lens, 3, out.data(), nullptr) != VELPOW_OK || hex(out.data()) != da ||
            hex(out.data() + VELPOW_DIGEST_BYTES) != legacy_zero4 || hex(out.data() + 2 * VELPOW_DIGEST_BYTES) != db) {
          ++failures[t];
        }
      }
      velpow_ctx_free(ctx);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, (std::array<int, 3>{}));
}

// Memory the system refuses is a status for the host, never an abort: in a
// child whose address space has room for the library but not for a context's
// scratch or for the Argon2 memory.
TEST(Api, MemoryExhaustionIsAStatus) {
#ifdef VELPOW_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
  if (velpow::testing::under_emulation()) GTEST_SKIP() << velpow::testing::no_address_space_limit_under_emulation;
  struct Case {
    const char* what;
    int (*attempt)(velpow_ctx* spare);
  };
  const Case cases[] = {
      {"context", [](velpow_ctx*) {
         velpow_ctx* ctx = nullptr;
         const int status = velpow_ctx_new(&ctx, 0);
         return status == VELPOW_ERR_NOMEM && ctx == nullptr ? 0 : 1;
       }},
      {"argon2 memory", [](velpow_ctx* spare) {
         std::array<std::uint8_t, VELPOW_DIGEST_BYTES> digest{};
         const std::uint8_t legacy[4] = {0, 0, 0, 1};
         if (velpow_hash(spare, legacy, 4, digest.data()) != VELPOW_ERR_NOMEM) return 1;
         if (std::strcmp(velpow_ctx_error(spare), "memory allocation of 33554432 bytes failed") != 0) return 2;
         const std::uint8_t sandglass[4] = {0, 0, 0x83, 0x0E};
         return velpow_hash(spare, sandglass, 4, digest.data()) == VELPOW_OK ? 0 : 3;
       }},
  };
  for (const Case& k : cases) {
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      ::alarm(probe_deadline_seconds);  // a hang ends by SIGALRM, reported below
      velpow_ctx* spare = nullptr;
      if (velpow_ctx_new(&spare, VELPOW_ONE_LANE) != VELPOW_OK) ::_exit(10);
      // Whatever is mapped now, plus a little: no 1 MiB context, no 32 MiB.
      rlimit limit{};
      ::getrlimit(RLIMIT_AS, &limit);
      limit.rlim_cur = velpow::testing::footprint().address_space + 256 * 1024;
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(11);
      ::_exit(k.attempt(spare));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << k.what << ": ended by signal " << WTERMSIG(status)
                                   << (WTERMSIG(status) == SIGALRM ? " (timed out)" : "");
    EXPECT_EQ(WEXITSTATUS(status), 0) << k.what;
  }
}

// Loaded with dlopen, as an interpreter loads it, the library may get no
// memory for a fresh thread's first hash: a status, never an end of the
// process, with and without the Argon2 memory reserved (which then still
// hashes). The probe makes the context and the thread, fills the heap and
// then hashes on the thread.
TEST(Api, LoadedWithDlopenAFreshThreadOutOfMemoryGetsAStatus) {
#ifdef VELPOW_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
  if (velpow::testing::under_emulation()) GTEST_SKIP() << velpow::testing::no_address_space_limit_under_emulation;
  for (const char* mode : {"plain", "reserve"}) {
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      ::alarm(probe_deadline_seconds);  // a hang ends by SIGALRM, reported below
      ::execl(VELPOW_DLOPEN_PROBE, VELPOW_DLOPEN_PROBE, VELPOW_LIBRARY_FILE, mode, static_cast<char*>(nullptr));
      ::_exit(121);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << mode << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << mode;
  }
}

// Runs the probe program with its address space limited to `limit` bytes;
// the wait status.
int run_probe_limited(const char* mode, std::size_t limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit rl{};
    ::getrlimit(RLIMIT_AS, &rl);
    rl.rlim_cur = limit;
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(120);
    // The loader's complaints below the room the probe needs are expected.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    // The probe's deadline, kept across exec: a hang ends by SIGALRM.
    ::alarm(probe_deadline_seconds);
    ::execl(VELPOW_LIMIT_PROBE, VELPOW_LIMIT_PROBE, mode, static_cast<char*>(nullptr));
    ::_exit(121);
  }
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return status;
}

// The library's first calls in a fresh host process under every amount of
// room it may have left, from just what the process needs to start to more
// than a context and the Argon2 memory take: each run ends with a status,
// none by a signal (an abort, or a throw that cannot get memory for itself).
// The least room in which the probe starts and returns, to 64 KiB; 0 when
// it does not start even with 1 GiB.
std::size_t least_room_to_start() {
  std::size_t low = 0, high = std::size_t{1} << 30;
  if (run_probe_limited("start", high) != 0) return 0;
  while (high - low > 64 * 1024) {
    const std::size_t mid = low + (high - low) / 2;
    const int status = run_probe_limited("start", mid);
    (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? high : low) = mid;
  }
  return high;
}

TEST(Api, FirstCallsUnderEveryAddressSpaceLimitEndWithAStatus) {
#ifdef VELPOW_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
  if (velpow::testing::under_emulation()) GTEST_SKIP() << velpow::testing::no_address_space_limit_under_emulation;
  const std::size_t high = least_room_to_start();
  ASSERT_NE(high, 0u) << "the probe does not start with 1 GiB";
  std::vector<std::size_t> limits;
  for (std::size_t k = 0; k < 4 * 1024 * 1024; k += 64 * 1024) limits.push_back(high + k);
  for (std::size_t k = 4; k <= 48; ++k) limits.push_back(high + k * 1024 * 1024);
  for (const std::size_t limit : limits) {
    const int status = run_probe_limited("hash", limit);
    ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        << "timed out after " << probe_deadline_seconds << " s waiting for the probe with " << limit << " bytes";
    ASSERT_FALSE(WIFSIGNALED(status)) << limit << " bytes of address space: ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << limit << " bytes: status " << status;
  }
}

// With VELPOW_RESERVE_LEGACY, memory can fail only where the context is
// made: under every limit the probe's context is either refused with
// VELPOW_ERR_NOMEM or hashes and verifies legacy and sandglass headers to
// the end.
TEST(Api, ReservedContextsFailForMemoryAtCreationOnly) {
#ifdef VELPOW_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
  if (velpow::testing::under_emulation()) GTEST_SKIP() << velpow::testing::no_address_space_limit_under_emulation;
  const std::size_t high = least_room_to_start();
  ASSERT_NE(high, 0u) << "the probe does not start with 1 GiB";
  int refused = 0, served = 0;
  for (std::size_t mib = 0; mib <= 44; mib += 2) {
    const std::size_t limit = high + mib * 1024 * 1024;
    const int status = run_probe_limited("reserve", limit);
    ASSERT_FALSE(WIFSIGNALED(status)) << limit << " bytes of address space: ended by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 7))
        << limit << " bytes: status " << status;
    ++(WEXITSTATUS(status) == 7 ? refused : served);
  }
  // Both outcomes were seen: the sweep crossed the context's size.
  EXPECT_GT(refused, 0);
  EXPECT_GT(served, 0);
}

using velpow::testing::Footprint;
using velpow::testing::footprint;

// What the header says a context takes, measured, for every lane count: the
// tables' mapping (a table per lane) with its 4 MiB to spare, resident up to
// the tables rounded up to whole 2 MiB huge pages; the Argon2 memory on top
// (its own mapping, 4 MiB to spare too) from the first legacy header, or from
// the start when reserved.
TEST(Api, ContextMemoryIsWhatTheHeaderStates) {
#ifdef VELPOW_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator and shadow memory change the figures";
#endif
  if (velpow::testing::under_emulation()) GTEST_SKIP() << "qemu-user's own mappings are in the process's figures";
  constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;
  constexpr std::size_t argon2 = 32 * MiB, slack = 4 * MiB, huge_page = 2 * MiB;
  constexpr std::size_t noise = 256 * KiB;  // the context's own bytes and the heap's steps
  constexpr std::size_t table = 512 * KiB;  // one lane's
  struct Case {
    std::string name;
    std::uint32_t flags;
  };
  const Bytes legacy(4, 0);
  std::array<std::uint8_t, VELPOW_DIGEST_BYTES> digest{};
  std::vector<Case> cases = {Case{"default", 0}, Case{"one lane", VELPOW_ONE_LANE},
                             Case{"reserve", VELPOW_RESERVE_LEGACY},
                             Case{"one lane, reserve", VELPOW_ONE_LANE | VELPOW_RESERVE_LEGACY}};
  for (std::size_t n = 2; n <= velpow_max_lanes(); ++n) cases.push_back(Case{std::to_string(n) + " lanes", VELPOW_LANES(n)});
  for (const Case& k : cases) {
    const bool reserved = (k.flags & VELPOW_RESERVE_LEGACY) != 0;
    const Footprint before = footprint();
    Ctx c(k.flags);
    const Footprint made = footprint();
    const std::size_t tables = velpow_ctx_lanes(c.ctx) * table;
    ASSERT_EQ(velpow_hash(c.ctx, legacy.data(), legacy.size(), digest.data()), VELPOW_OK);
    const Footprint used = footprint();
    const std::size_t address = made.address_space - before.address_space;
    const std::size_t resident = made.resident - before.resident;
    const std::size_t from_start = reserved ? argon2 : 0;
    const std::size_t mapped_from_start = reserved ? argon2 + slack : 0;
    EXPECT_GE(address, tables + slack + mapped_from_start) << k.name;
    EXPECT_LE(address, tables + slack + mapped_from_start + noise) << k.name;
    EXPECT_GE(resident, tables + from_start) << k.name;
    EXPECT_LE(resident, (tables + huge_page - 1) / huge_page * huge_page + from_start + noise) << k.name;
    // A first legacy header takes the Argon2 memory unless it was reserved.
    const std::size_t later_address = used.address_space - made.address_space;
    const std::size_t later_resident = used.resident - made.resident;
    if (reserved) {
      EXPECT_LE(later_address, noise) << k.name;
      EXPECT_LE(later_resident, noise) << k.name;
    } else {
      EXPECT_GE(later_address, argon2 + slack) << k.name;
      EXPECT_LE(later_address, argon2 + slack + noise) << k.name;
      EXPECT_GE(later_resident, argon2) << k.name;
    }
    std::printf("%-18s %zu lanes, made: %6zu KiB address space, %6zu KiB resident; after a legacy header: %6zu KiB, %6zu KiB\n",
                k.name.c_str(), velpow_ctx_lanes(c.ctx), address / KiB, resident / KiB, (address + later_address) / KiB,
                (resident + later_resident) / KiB);
  }
}

}  // namespace
