#include "pow/sha256.hpp"

// The one-call SHA256_Init/Update/Final interface works in a context on the
// stack: it never allocates and cannot fail. The EVP interface would allocate
// a provider context on every initialisation (two allocations per sandglass
// hash) and could fail in the middle of a hash. Both run libcrypto's same
// block function, with the SHA extensions where the processor has them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace velpow::pow {

Digest sha256(std::span<const std::uint8_t> data) {
  static_assert(SHA256_DIGEST_LENGTH == std::tuple_size_v<Digest>);
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, data.data(), data.size());
  Digest digest;
  SHA256_Final(digest.data(), &context);
  return digest;
}

}  // namespace velpow::pow
