/*
 * Gives libcrypto wrappers around malloc, realloc and free that hand any failed nonzero request to
 * allocation_failed instead of returning null.
 */
#include "cli/crypto_alloc.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

#include "process/fault.hpp"

namespace velpow::cli {
namespace {

void* checked_malloc(std::size_t bytes, const char*, int) {
  void* p = std::malloc(bytes);
  if (p == nullptr && bytes != 0) allocation_failed(bytes);
  return p;
}

void* checked_realloc(void* old, std::size_t bytes, const char*, int) {
  void* p = std::realloc(old, bytes);
  // With zero bytes realloc may free the block and return null, which is no failure.
  if (p == nullptr && bytes != 0) allocation_failed(bytes);
  return p;
}

void plain_free(void* p, const char*, int) { std::free(p); }

}  // namespace

void route_libcrypto_allocations() {
  (void)CRYPTO_set_mem_functions(checked_malloc, checked_realloc, plain_free);
}

}  // namespace velpow::cli
