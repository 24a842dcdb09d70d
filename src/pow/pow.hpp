#pragma once
// The proof-of-work digest of a header, by its height: the legacy Argon2id
// hash below the fork height, the sandglass hash from it on. This is the one
// place the height rule picks a hash; callers only say where the scratch of
// each, and the kernel of the sandglass hash, come from.

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>

#include "base/hex.hpp"
#include "memory/raw.hpp"
#include "pow/header.hpp"
#include "pow/kernels.hpp"
#include "pow/legacy.hpp"
#include "pow/sandglass.hpp"

namespace velpow::pow {

// A header without the four bytes of its height.
struct ShortHeader {
  std::size_t length;
};

// The height of a header, which needs at least 4 bytes.
inline std::expected<std::uint32_t, ShortHeader> header_height(std::span<const std::uint8_t> header) {
  if (header.size() < height_bytes) return std::unexpected(ShortHeader{header.size()});
  return height_of(header.first<height_bytes>());
}

// The target rule: `digest`, read as a 256-bit big-endian number, is strictly
// below `target`.
bool below_target(const Digest& digest, const Digest& target);

// Where a digest's memory comes from: a word table for the sandglass hash,
// the Argon2 working memory for the legacy hash.
template <class M>
concept DigestMemory = requires(M& memory) {
  { memory.table() } -> std::same_as<std::expected<TableSpan, memory::OutOfMemory>>;
  { memory.argon2() } -> std::same_as<std::expected<Argon2Span, memory::OutOfMemory>>;
};

// Everything a digest may need beyond its header: the memory, and the
// one-lane kernel that walks the sandglass table. Each is asked for only when
// the header's height needs it, so a caller may obtain the memory, or decide
// the kernel, then.
template <class S>
concept DigestScratch = DigestMemory<S> && requires(S& scratch) {
  { scratch.kernel() } -> std::same_as<const KernelVariant&>;
};

using DigestFailure = std::variant<ShortHeader, memory::OutOfMemory, Argon2Failure>;

// The digest of the whole header by the height rule.
template <DigestScratch S>
std::expected<Digest, DigestFailure> pow_digest(std::span<const std::uint8_t> header, S& scratch) {
  const auto height = header_height(header);
  if (!height) return std::unexpected(height.error());
  if (is_legacy_height(*height)) {
    const auto memory = scratch.argon2();
    if (!memory) return std::unexpected(memory.error());
    auto tag = legacy_argon2id_hash(header, *memory);
    if (!tag) return std::unexpected(tag.error());
    return *tag;
  }
  const KernelVariant& kernel = scratch.kernel();
  const auto table = scratch.table();
  if (!table) return std::unexpected(table.error());
  Digest digest;
  sandglass_hash_into(digest, header, *table, kernel);
  return digest;
}

// Memory with a kernel decided beforehand (a library context's, fixed when
// it is made), as the scratch of one digest.
template <DigestMemory M>
class FixedKernelScratch {
 public:
  FixedKernelScratch(M& memory, const KernelVariant& kernel) : memory_(memory), kernel_(kernel) {}
  std::expected<TableSpan, memory::OutOfMemory> table() { return memory_.table(); }
  std::expected<Argon2Span, memory::OutOfMemory> argon2() { return memory_.argon2(); }
  const KernelVariant& kernel() { return kernel_; }

 private:
  M& memory_;
  const KernelVariant& kernel_;
};

// The digest of the whole header by the height rule, the sandglass hash run
// by `kernel`.
template <DigestMemory M>
std::expected<Digest, DigestFailure> pow_digest(std::span<const std::uint8_t> header, M& memory,
                                                const KernelVariant& kernel) {
  FixedKernelScratch<M> scratch(memory, kernel);
  return pow_digest(header, scratch);
}

}  // namespace velpow::pow
