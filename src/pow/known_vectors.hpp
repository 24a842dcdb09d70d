#pragma once
// Known digests, the one place each is written down: every kernel variant and
// the two-lane batch must reproduce the sandglass ones, the tuning advisor
// checks each variant against them before timing it, and the process tests
// expect them from the real binary.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "pow/header.hpp"

namespace velpow::known {

struct SandglassVector {
  const char* name;
  std::vector<std::uint8_t> message;
  const char* digest_hex;
};

inline std::vector<std::uint8_t> fork_header(std::size_t length, std::uint32_t nonce = 0) {
  std::vector<std::uint8_t> header(length, 0);
  store_be32(header.data(), pow::fork_height);
  if (length >= pow::nonce_offset + pow::nonce_bytes) store_be32(&header[pow::nonce_offset], nonce);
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

// Reference tags from the Debian argon2 command-line tool:
//   argon2 quillstar-work-r7q -id -t 1 -k 32768 -p 1 -l 32 -r  < header bytes
inline const std::vector<SandglassVector>& legacy_vectors() {
  static const std::vector<SandglassVector> vectors = {
      {"height_0_4_bytes", std::vector<std::uint8_t>(4, 0),
       "f8b3bee9162c182036d1b45df61dfd2b3a9c78b7bf9a2f6a07739c12cedcfa74"},
      {"zeros_127_bytes", std::vector<std::uint8_t>(127, 0),
       "dd5aca9c7320e0ecbf7a9e6b40cb22988085e91a62ae9673f0777e36dea8bd42"},
  };
  return vectors;
}

// The vector of that name, sandglass or legacy.
inline const SandglassVector& known_vector(std::string_view name) {
  for (const auto* table : {&sandglass_vectors(), &legacy_vectors()}) {
    for (const SandglassVector& v : *table) {
      if (v.name == name) return v;
    }
  }
  throw std::out_of_range("no known vector named " + std::string(name));
}

inline std::string known_digest(std::string_view name) { return known_vector(name).digest_hex; }

// The message of the vector as the hex operand a user would pass.
inline std::string known_message_hex(std::string_view name) { return to_hex(known_vector(name).message); }

}  // namespace velpow::known
