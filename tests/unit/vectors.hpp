#pragma once
// Known sandglass digests, shared by every implementation's tests: each kernel
// variant and the two-lane batch must reproduce all of them.

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/hex.hpp"

namespace velpow::testing {

struct SandglassVector {
  const char* name;
  std::vector<std::uint8_t> message;
  const char* digest_hex;
};

inline std::vector<std::uint8_t> fork_header(std::size_t length, std::uint32_t nonce = 0) {
  std::vector<std::uint8_t> header(length, 0);
  store_be32(header.data(), 0x830E);
  if (length >= 116) store_be32(&header[112], nonce);
  return header;
}

inline const std::vector<SandglassVector>& sandglass_vectors() {
  static const std::vector<SandglassVector> vectors = {
      {"empty", {}, "19d518527f025ba82810690ba18f4771551007e56582b726ec3cbb1a396c9e89"},
      {"fork_height_4_bytes", fork_header(4),
       "b664be289ae4570502864f786fdc7049fa81c5555686d60c8fe25f3d789ff6eb"},
      {"header_148_nonce_0", fork_header(148, 0),
       "8d90c6bb6c7280e332c0d38eb67d0cef673282382b040a266cc752e77989d141"},
      {"header_148_nonce_1", fork_header(148, 1),
       "8464a86b0da746e7c5eac65e402dbecaed0ea7b35d2acc78f0c84433f5ed10d5"},
  };
  return vectors;
}

}  // namespace velpow::testing
