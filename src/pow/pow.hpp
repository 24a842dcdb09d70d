#pragma once
// The proof-of-work digest of a header, by its height: the legacy Argon2id
// hash below the fork height, the sandglass hash from it on.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "base/fault.hpp"
#include "base/hex.hpp"
#include "pow/header.hpp"
#include "pow/kernels.hpp"
#include "pow/legacy.hpp"
#include "pow/sandglass.hpp"

namespace velpow::pow {

// Header bytes 0 to 3, big-endian. Precondition: at least 4 bytes (callers
// check with header_height first).
std::uint32_t height_of(std::span<const std::uint8_t> header);

// The height of a header that must have one: "header too short for height:
// N bytes" below 4 bytes.
std::expected<std::uint32_t, std::string> header_height(std::span<const std::uint8_t> header);

// The target rule: `digest`, read as a 256-bit big-endian number, is strictly
// below `target`.
bool below_target(const Digest& digest, const Digest& target);

// One zero-filled sandglass word table on the heap.
class WordTable {
 public:
  // Fails with the size when the memory cannot be had.
  static std::expected<WordTable, OutOfMemory> create();
  std::span<std::uint32_t> words() { return {words_.get(), table_words}; }

 private:
  explicit WordTable(std::unique_ptr<std::uint32_t[]> words) : words_(std::move(words)) {}
  std::unique_ptr<std::uint32_t[]> words_;
};

// The scratch of one digest, owned elsewhere: the part the header's height
// needs must be there, the other may be missing.
struct ScratchView {
  Argon2Memory* argon2 = nullptr;
  std::span<std::uint32_t> table{};  // table_words words
};

// The scratch of one digest of a given height, and only that.
using PowScratch = std::variant<Argon2Memory, WordTable>;

std::expected<PowScratch, OutOfMemory> scratch_for_height(std::uint32_t height);

// The digest of the whole header (at least 4 bytes) by the height rule: the
// legacy hash in `scratch.argon2` below the fork height, from it on the
// one-lane sandglass `kernel` in `scratch.table`. Fails only with the legacy
// hash's error text. Missing scratch for the height is a caller's bug and a
// fault stop.
std::expected<Digest, std::string> pow_digest(std::span<const std::uint8_t> header, const ScratchView& scratch,
                                              const KernelVariant& kernel);

// The same in scratch from scratch_for_height, with the process's kernel
// (active_kernel).
std::expected<Digest, std::string> pow_digest(std::span<const std::uint8_t> header, PowScratch& scratch);

}  // namespace velpow::pow
