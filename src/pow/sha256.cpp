#include "pow/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "base/fault.hpp"

namespace velpow::pow {
namespace {

// libcrypto's own allocations fail the way every other allocation of this
// program does: with the size on standard error and an abort.
void* checked_malloc(std::size_t bytes, const char*, int) {
  void* p = std::malloc(bytes);
  if (p == nullptr && bytes != 0) allocation_failed(bytes);
  return p;
}

void* checked_realloc(void* old, std::size_t bytes, const char*, int) {
  void* p = std::realloc(old, bytes);
  if (p == nullptr && bytes != 0) allocation_failed(bytes);
  return p;
}

void plain_free(void* p, const char*, int) { std::free(p); }

const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const md = [] {
    // Only possible before libcrypto's first allocation; if something in the
    // process used it earlier, its default allocator stays, which is harmless.
    (void)CRYPTO_set_mem_functions(checked_malloc, checked_realloc, plain_free);
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) fault_stop("libcrypto offers no SHA-256");
    return fetched;
  }();
  return md;
}

struct Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Context() {
    if (ctx == nullptr) fault_stop("libcrypto could not create a digest context");
  }
  ~Context() { EVP_MD_CTX_free(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

}  // namespace

Digest sha256(std::span<const std::uint8_t> data) {
  // The algorithm first: fetching it installs the allocator that the
  // context's allocation must already go through.
  const EVP_MD* const md = sha256_algorithm();
  thread_local Context context;
  Digest digest;
  unsigned int length = 0;
  if (EVP_DigestInit_ex2(context.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, digest.data(), &length) != 1 || length != digest.size()) {
    fault_stop("libcrypto failed to compute SHA-256");
  }
  return digest;
}

}  // namespace velpow::pow
