// libvelpow as a host meets it: through the installed header and the shared
// library alone.

#include <velpow.h>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulation.hpp"
#include "vectors.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using velpow::testing::fork_header;
using velpow::testing::sandglass_vectors;

const std::string legacy_zero4 = velpow::testing::known_digest("height_0_4_bytes");
const std::string legacy_zero127 = velpow::testing::known_digest("zeros_127_bytes");

std::string hex(const std::uint8_t* digest) { return velpow::to_hex({digest, VELPOW_DIGEST_BYTES}); }

struct Ctx {
  explicit Ctx(std::uint32_t flags = 0) { EXPECT_EQ(velpow_ctx_new(&ctx, flags), VELPOW_OK); }
  ~Ctx() { velpow_ctx_free(ctx); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  velpow_ctx* ctx = nullptr;
};

std::string hash_hex(velpow_ctx* ctx, const Bytes& header) {
  std::array<std::uint8_t, VELPOW_DIGEST_BYTES> digest{};
  const int status = velpow_hash(ctx, header.data(), header.size(), digest.data());
  EXPECT_EQ(status, VELPOW_OK) << velpow_ctx_error(ctx);
  return hex(digest.data());
}

Bytes header_at(std::uint32_t height, std::size_t length, std::uint8_t fill) {
  Bytes header(length, fill);
  for (int k = 0; k < 4; ++k) header[k] = static_cast<std::uint8_t>(height >> (24 - 8 * k));
  return header;
}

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

TEST(Api, KernelNameFollowsTheFlags) {
  struct Case {
    std::uint32_t flags;
    const char* name;
  };
  for (const Case& k : {Case{0, "t0_plain"}, Case{VELPOW_PREFETCH_NONE, "none_plain"},
                        Case{VELPOW_PREFETCH_T1, "t1_plain"}, Case{VELPOW_PREFETCH_NTA, "nta_plain"}}) {
    Ctx c(k.flags);
    EXPECT_STREQ(velpow_ctx_kernel(c.ctx), k.name);
  }
  // With BMI2 asked for, the name says whether this processor honoured it.
  Ctx c(VELPOW_BMI2 | VELPOW_PREFETCH_T1);
  const std::string name = velpow_ctx_kernel(c.ctx);
  EXPECT_TRUE(name == "t0_bmi2" || name == "t1_plain") << name;
}

// A batch's digests are velpow_hash's, whatever the mix of heights and
// lengths, the count's parity, or the pairing.
TEST(Api, HashManyEqualsHashOneByOne) {
  std::vector<Bytes> headers;
  for (const std::size_t length : {4u, 55u, 56u, 63u, 64u, 65u, 148u, 149u}) {
    headers.push_back(header_at(33550 + static_cast<std::uint32_t>(length), length, 0x11));
  }
  headers.insert(headers.begin() + 3, header_at(33549, 148, 0x22));  // legacy splits a run
  headers.push_back(header_at(0xFFFFFFFF, 148, 0x33));
  headers.push_back(header_at(1, 80, 0x44));  // ends on a legacy header

  for (const std::uint32_t flags : {0u, VELPOW_ONE_LANE}) {
    Ctx c(flags);
    std::vector<std::string> one_by_one;
    for (const Bytes& h : headers) one_by_one.push_back(hash_hex(c.ctx, h));
    for (std::size_t n = 0; n <= headers.size(); ++n) {
      std::vector<const std::uint8_t*> pointers;
      std::vector<std::size_t> lens;
      for (std::size_t i = 0; i < n; ++i) {
        pointers.push_back(headers[i].data());
        lens.push_back(headers[i].size());
      }
      std::vector<std::uint8_t> digests(VELPOW_DIGEST_BYTES * n + 1, 0xEE);
      std::size_t completed = 99;
      ASSERT_EQ(velpow_hash_many(c.ctx, pointers.data(), lens.data(), n, digests.data(), &completed), VELPOW_OK);
      EXPECT_EQ(completed, n);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(hex(&digests[VELPOW_DIGEST_BYTES * i]), one_by_one[i]) << "n=" << n << " i=" << i;
      }
      EXPECT_EQ(digests.back(), 0xEE) << "wrote past the digests";
    }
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

TEST(Api, ErrorsAreStatusesWithTexts) {
  velpow_ctx* ctx = reinterpret_cast<velpow_ctx*>(1);
  EXPECT_EQ(velpow_ctx_new(nullptr, 0), VELPOW_ERR_NULL);
  for (const std::uint32_t flags : {0x5u, 0x6u, 0x7u, 0x20u, 0x80000000u}) {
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
                           VELPOW_ERR_NOMEM, VELPOW_ERR_ARGON2, VELPOW_ERR_INTERNAL, 1, -7, -1000}) {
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
}

// Contexts on several threads at once, each checked against the known
// digests; ThreadSanitizer watches this in the sanitizer build.
TEST(Api, ContextsRunConcurrently) {
  const Bytes a = fork_header(148, 0), b = fork_header(148, 1);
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
      const std::uint8_t* headers[] = {a.data(), b.data()};
      const std::size_t lens[] = {a.size(), b.size()};
      std::array<std::uint8_t, 2 * VELPOW_DIGEST_BYTES> out{};
      for (int round = 0; round < 2; ++round) {
        if (velpow_hash_many(ctx, headers, lens, 2, out.data(), nullptr) != VELPOW_OK ||
            hex(out.data()) != da || hex(out.data() + VELPOW_DIGEST_BYTES) != db) {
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
      velpow_ctx* spare = nullptr;
      if (velpow_ctx_new(&spare, VELPOW_ONE_LANE) != VELPOW_OK) ::_exit(10);
      // Whatever is mapped now, plus a little: no 1 MiB context, no 32 MiB.
      rlimit limit{};
      ::getrlimit(RLIMIT_AS, &limit);
      std::size_t mapped = 0;
      if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        std::size_t pages = 0;
        if (std::fscanf(f, "%zu", &pages) == 1) mapped = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::fclose(f);
      }
      limit.rlim_cur = mapped + 256 * 1024;
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(11);
      ::_exit(k.attempt(spare));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << k.what << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << k.what;
  }
}

}  // namespace
