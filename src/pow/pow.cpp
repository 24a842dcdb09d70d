#include "pow/pow.hpp"

#include "base/fault.hpp"
#include "base/bytes.hpp"
#include "pow/sandglass.hpp"

#include <algorithm>
#include <new>

namespace velpow::pow {

std::uint32_t height_of(std::span<const std::uint8_t> header) {
  if (header.size() < height_bytes) {
    fault_stop("height read from a header of " + std::to_string(header.size()) + " bytes");
  }
  return load_be32(header.data());
}

bool below_target(const Digest& digest, const Digest& target) {
  return std::lexicographical_compare(digest.begin(), digest.end(), target.begin(), target.end());
}

std::expected<std::uint32_t, std::string> header_height(std::span<const std::uint8_t> header) {
  if (header.size() < height_bytes) {
    return std::unexpected("header too short for height: " + std::to_string(header.size()) + " bytes");
  }
  return height_of(header);
}

std::expected<WordTable, OutOfMemory> WordTable::create() {
  // The ordinary allocation function on purpose: a program that replaces it
  // (vel-pow does, to abort with the size) keeps its own policy, and where it
  // throws, the failure becomes a value here.
  try {
    return WordTable(std::unique_ptr<std::uint32_t[]>(new std::uint32_t[table_words]()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(OutOfMemory{table_words * sizeof(std::uint32_t)});
  }
}

std::expected<PowScratch, OutOfMemory> scratch_for_height(std::uint32_t height) {
  if (is_legacy_height(height)) {
    auto memory = Argon2Memory::create();
    if (!memory) return std::unexpected(memory.error());
    return PowScratch(std::move(*memory));
  }
  auto table = WordTable::create();
  if (!table) return std::unexpected(table.error());
  return PowScratch(std::move(*table));
}

std::expected<Digest, std::string> pow_digest(std::span<const std::uint8_t> header, const ScratchView& scratch,
                                              const KernelVariant& kernel) {
  const bool legacy = is_legacy_height(height_of(header));
  if (legacy) {
    if (scratch.argon2 == nullptr) equality_assertion_failed("legacy scratch present", 0, 1);
    return legacy_argon2id_hash(header, *scratch.argon2);
  }
  if (scratch.table.size() != table_words) {
    equality_assertion_failed("sandglass word table length", scratch.table.size(), table_words);
  }
  Digest digest;
  kernel.hash(digest, header, scratch.table);
  return digest;
}

}  // namespace velpow::pow
