#pragma once
// libargon2 on its own, the yardstick of the legacy hash: the same
// parameters, and working memory that it is handed once and reuses, on 2 MiB
// pages (or 4 KiB pages, to show what the pages are worth), placed and
// advised here without any of the product's code.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/hex.hpp"

namespace velpow::bench {

// Legacy headers as a search or a node sees them: 148 bytes at the last
// legacy height, nonces first, first + 1, ...
std::vector<std::vector<std::uint8_t>> legacy_headers(std::size_t count, std::uint32_t first = 0);

class Argon2Reference {
 public:
  explicit Argon2Reference(bool huge_pages);
  ~Argon2Reference();
  Argon2Reference(const Argon2Reference&) = delete;
  Argon2Reference& operator=(const Argon2Reference&) = delete;

  // The legacy digest of `header`, computed in the reused memory.
  Digest hash(std::span<const std::uint8_t> header);

  // The legacy digest with libargon2's own allocation: the digests every
  // timed loop is checked against.
  static Digest expected(std::span<const std::uint8_t> header);

 private:
  std::uint8_t* memory_;
};

}  // namespace velpow::bench
