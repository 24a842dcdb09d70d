/*
 * Computes Argon2id digests through libargon2 in two ways: in a block that each object allocates
 * once and reuses, and with the library's own allocation, as a check on the first. The reused
 * block reaches libargon2 through a thread-local pointer, set only around the hashing call and
 * read by the allocation callback.
 */
#include "argon2_reference.hpp"

#include <argon2.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "pow/header.hpp"

namespace velpow::bench {
namespace {

// The legacy parameters, restated: the reference shares nothing with the product.
constexpr std::uint32_t memory_kib = 32768;
// 32768 KiB is 33554432 bytes, exactly 16 pages of 2 MiB, so the size is a multiple of the
// alignment, as aligned_alloc requires.
constexpr std::size_t memory_bytes = std::size_t{memory_kib} * 1024;
constexpr std::size_t two_mib = 0x200000;
constexpr std::string_view salt = "quillstar-work-r7q";

// libargon2's allocation callback takes no context: the one block in use.
thread_local std::uint8_t* lent = nullptr;

int lend(std::uint8_t** memory, std::size_t bytes) {
  if (bytes != memory_bytes || lent == nullptr) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = lent;
  return ARGON2_OK;
}

// Does nothing because the block belongs to the Argon2Reference, whose destructor frees it;
// freeing here would break the next hash.
void keep(std::uint8_t*, std::size_t) {}

}  // namespace

std::vector<std::vector<std::uint8_t>> legacy_headers(std::size_t count, std::uint32_t first) {
  std::vector<std::vector<std::uint8_t>> headers;
  for (std::size_t k = 0; k < count; ++k) {
    std::vector<std::uint8_t> header(pow::header_bytes, 0);
    store_be32(header.data(), pow::fork_height - 1);
    // Nonces wrap modulo 2^32; first 5 and count 3 give 5, 6, 7.
    store_be32(&header[pow::nonce_offset], first + static_cast<std::uint32_t>(k));
    headers.push_back(std::move(header));
  }
  return headers;
}

Argon2Reference::Argon2Reference(bool huge_pages)
    : memory_(static_cast<std::uint8_t*>(std::aligned_alloc(two_mib, memory_bytes))) {
  if (memory_ == nullptr) throw std::runtime_error("no memory for the reference");
  (void)::madvise(memory_, memory_bytes, huge_pages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  // Touches each page after the advice is given, so the first hash does not pay for the faults.
  std::memset(memory_, 0, memory_bytes);
}

Argon2Reference::~Argon2Reference() { std::free(memory_); }

Digest Argon2Reference::hash(std::span<const std::uint8_t> header) {
  Digest tag{};
  argon2_context context{};
  context.out = tag.data();
  context.outlen = static_cast<std::uint32_t>(tag.size());
  // The casts only satisfy the non-const fields: with the default flags libargon2 does not wipe
  // the password.
  context.pwd = const_cast<std::uint8_t*>(header.data());
  context.pwdlen = static_cast<std::uint32_t>(header.size());
  context.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(salt.data()));
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = 1;
  context.m_cost = memory_kib;
  context.lanes = 1;
  context.threads = 1;
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = lend;
  context.free_cbk = keep;
  context.flags = ARGON2_DEFAULT_FLAGS;
  lent = memory_;
  const int rc = argon2_ctx(&context, Argon2_id);
  lent = nullptr;
  if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
  return tag;
}

Digest Argon2Reference::expected(std::span<const std::uint8_t> header) {
  Digest tag{};
  const int rc = argon2id_hash_raw(1, memory_kib, 1, header.data(), header.size(), salt.data(), salt.size(),
                                   tag.data(), tag.size());
  if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
  return tag;
}

}  // namespace velpow::bench
