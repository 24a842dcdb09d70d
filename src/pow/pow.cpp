#include "pow/pow.hpp"

#include "base/fault.hpp"
#include "base/bytes.hpp"
#include "pow/sandglass.hpp"

namespace velpow::pow {

std::uint32_t height_of(std::span<const std::uint8_t> header) {
  if (header.size() < height_bytes) {
    fault_stop("height read from a header of " + std::to_string(header.size()) + " bytes");
  }
  return load_be32(header.data());
}

PowScratch scratch_for_height(std::uint32_t height) {
  if (is_legacy_height(height)) return PowScratch(std::in_place_type<Argon2Memory>);
  return PowScratch(std::in_place_type<WordTable>);
}

std::expected<Digest, std::string> pow_digest(std::span<const std::uint8_t> header, PowScratch& scratch) {
  const bool legacy = is_legacy_height(height_of(header));
  if (legacy != std::holds_alternative<Argon2Memory>(scratch)) {
    equality_assertion_failed("scratch is the legacy kind", !legacy, legacy);
  }
  if (legacy) return legacy_argon2id_hash(header, std::get<Argon2Memory>(scratch));
  Digest digest;
  sandglass_hash_into(digest, header, std::get<WordTable>(scratch).words());
  return digest;
}

}  // namespace velpow::pow
