#include "pow/sha256.hpp"

#include <openssl/evp.h>

#include "base/fault.hpp"

namespace velpow::pow {
namespace {

const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const md = [] {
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
  thread_local Context context;
  Digest digest;
  unsigned int length = 0;
  if (EVP_DigestInit_ex2(context.ctx, sha256_algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, digest.data(), &length) != 1 || length != digest.size()) {
    fault_stop("libcrypto failed to compute SHA-256");
  }
  return digest;
}

}  // namespace velpow::pow
