#pragma once
// The proof-of-work digest of a header, by its height: the legacy Argon2id
// hash below the fork height, the sandglass hash from it on.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "base/hex.hpp"
#include "pow/legacy.hpp"
#include "pow/sandglass.hpp"

namespace velpow::pow {

inline constexpr std::uint32_t fork_height = 33550;
inline constexpr std::size_t height_bytes = 4;

// Header bytes 0 to 3, big-endian. Precondition: at least 4 bytes (callers
// report a shorter header in their own words first).
std::uint32_t height_of(std::span<const std::uint8_t> header);

inline bool is_legacy_height(std::uint32_t height) { return height < fork_height; }

// One zero-filled sandglass word table on the heap.
class WordTable {
 public:
  WordTable() : words_(new std::uint32_t[table_words]()) {}
  std::span<std::uint32_t> words() { return {words_.get(), table_words}; }

 private:
  std::unique_ptr<std::uint32_t[]> words_;
};

// The scratch the hash of a given height needs.
using PowScratch = std::variant<Argon2Memory, WordTable>;

PowScratch scratch_for_height(std::uint32_t height);

// The digest of the whole header by the height rule, computed in `scratch`,
// which must be the kind scratch_for_height gives for this header's height.
// Fails only with the legacy hash's error text.
std::expected<Digest, std::string> pow_digest(std::span<const std::uint8_t> header, PowScratch& scratch);

}  // namespace velpow::pow
