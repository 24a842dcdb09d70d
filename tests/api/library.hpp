#pragma once
// What the library's tests share: owned contexts, headers of a chosen
// height, digests as text, and a batch checked against the digests it must
// give, with a guard byte after them.

#include <velpow.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vectors.hpp"

namespace velpow::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::string hex(const std::uint8_t* digest) { return to_hex({digest, VELPOW_DIGEST_BYTES}); }

struct Ctx {
  explicit Ctx(std::uint32_t flags = 0) { EXPECT_EQ(velpow_ctx_new(&ctx, flags), VELPOW_OK); }
  ~Ctx() { velpow_ctx_free(ctx); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  velpow_ctx* ctx = nullptr;
};

inline std::string hash_hex(velpow_ctx* ctx, const Bytes& header) {
  std::array<std::uint8_t, VELPOW_DIGEST_BYTES> digest{};
  const int status = velpow_hash(ctx, header.data(), header.size(), digest.data());
  EXPECT_EQ(status, VELPOW_OK) << velpow_ctx_error(ctx);
  return hex(digest.data());
}

// `length` bytes of `fill` with `height` in bytes 0 to 3.
inline Bytes header_at(std::uint32_t height, std::size_t length, std::uint8_t fill) {
  Bytes header(length, fill);
  for (int k = 0; k < 4; ++k) header[k] = static_cast<std::uint8_t>(height >> (24 - 8 * k));
  return header;
}

// The pointer and length arrays velpow_hash_many takes, over `headers`.
struct BatchArrays {
  explicit BatchArrays(const std::vector<Bytes>& headers) {
    for (const Bytes& h : headers) {
      pointers.push_back(h.data());
      lens.push_back(h.size());
    }
  }
  std::vector<const std::uint8_t*> pointers;
  std::vector<std::size_t> lens;
};

// velpow_hash_many of the first `n` headers succeeds, completes all `n`,
// writes expected[i] for header i and nothing past the last digest.
inline void expect_batch_gives(velpow_ctx* ctx, const std::vector<Bytes>& headers, std::size_t n,
                               const std::vector<std::string>& expected) {
  const BatchArrays arrays(headers);
  std::vector<std::uint8_t> digests(VELPOW_DIGEST_BYTES * n + 1, 0xEE);
  std::size_t completed = 99;
  ASSERT_EQ(velpow_hash_many(ctx, arrays.pointers.data(), arrays.lens.data(), n, digests.data(), &completed),
            VELPOW_OK);
  EXPECT_EQ(completed, n);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(hex(&digests[VELPOW_DIGEST_BYTES * i]), expected[i]) << "n=" << n << " i=" << i;
  }
  EXPECT_EQ(digests.back(), 0xEE) << "wrote past the digests";
}

}  // namespace velpow::testing
