// The C interface of libvelpow: a thin layer that checks arguments, owns a
// thread's scratch in a context, maps the core's failure values to statuses,
// and keeps every exception on this side of the boundary. Every rule of the
// hash is the core's.

#include <velpow.h>

#include <array>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "base/fault.hpp"
#include "grind/hugepage.hpp"
#include "pow/kernels.hpp"
#include "pow/legacy.hpp"
#include "pow/pow.hpp"
#include "pow/tuning.hpp"

struct velpow_ctx {
  const velpow::pow::KernelVariant* kernel = nullptr;
  bool one_lane = false;
  std::optional<velpow::hugepage::HugeBuffer> tables;  // one table, or batch_lanes side by side
  std::optional<velpow::pow::Argon2Memory> argon2;     // from the first legacy header on
  std::string error;
};

namespace {

namespace pow = velpow::pow;
namespace tuning = velpow::tuning;
using velpow::Digest;
using velpow::OutOfMemory;

static_assert(VELPOW_DIGEST_BYTES == std::tuple_size_v<Digest>);

constexpr std::uint32_t known_flags = VELPOW_PREFETCH_MASK | VELPOW_BMI2 | VELPOW_ONE_LANE;

// The prefetch field's values in the order of the core's prefetch modes
// (0 none, 1 T0, 2 T1, 3 NTA).
std::optional<std::uint8_t> prefetch_mode(std::uint32_t flags) {
  switch (flags & VELPOW_PREFETCH_MASK) {
    case VELPOW_PREFETCH_DEFAULT: return pow::default_prefetch_mode;
    case VELPOW_PREFETCH_NONE: return 0;
    case VELPOW_PREFETCH_T0: return 1;
    case VELPOW_PREFETCH_T1: return 2;
    case VELPOW_PREFETCH_NTA: return 3;
    default: return std::nullopt;
  }
}

int fail(velpow_ctx* ctx, int status, std::string detail) {
  if (ctx != nullptr) ctx->error = std::move(detail);
  return status;
}

int out_of_memory(velpow_ctx* ctx, const OutOfMemory& oom) {
  return fail(ctx, VELPOW_ERR_NOMEM, "memory allocation of " + std::to_string(oom.bytes) + " bytes failed");
}

// Runs `body` with every exception turned into a status: nothing thrown may
// unwind into a C caller.
template <class Body>
int guarded(velpow_ctx* ctx, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    try {
      return fail(ctx, VELPOW_ERR_NOMEM, "memory allocation failed");
    } catch (...) {
      return VELPOW_ERR_NOMEM;
    }
  } catch (...) {
    try {
      return fail(ctx, VELPOW_ERR_INTERNAL, "unexpected exception");
    } catch (...) {
      return VELPOW_ERR_INTERNAL;
    }
  }
}

std::span<std::uint32_t> lane_table(velpow_ctx& ctx, std::size_t lane) {
  return ctx.tables->words().subspan(lane * pow::table_words, pow::table_words);
}

// A header's height, or the status for a header that has none.
int check_header(velpow_ctx& ctx, const std::uint8_t* header, std::size_t len) {
  if (header == nullptr) return fail(&ctx, VELPOW_ERR_NULL, "header is null");
  if (const auto height = pow::header_height({header, len}); !height) {
    return fail(&ctx, VELPOW_ERR_SHORT_HEADER, height.error());
  }
  return VELPOW_OK;
}

// One header by the height rule, in the context's scratch. The header has
// passed check_header.
int hash_one(velpow_ctx& ctx, std::span<const std::uint8_t> header, std::uint8_t* out) {
  pow::ScratchView scratch{nullptr, lane_table(ctx, 0)};
  if (pow::is_legacy_height(pow::height_of(header))) {
    if (!ctx.argon2) {
      auto memory = pow::Argon2Memory::create();
      if (!memory) return out_of_memory(&ctx, memory.error());
      ctx.argon2.emplace(std::move(*memory));
    }
    scratch.argon2 = &*ctx.argon2;
  }
  const auto digest = pow::pow_digest(header, scratch, *ctx.kernel);
  if (!digest) return fail(&ctx, VELPOW_ERR_ARGON2, digest.error());
  std::memcpy(out, digest->data(), digest->size());
  return VELPOW_OK;
}

bool is_sandglass(const std::uint8_t* header, std::size_t len) {
  return header != nullptr && len >= pow::height_bytes && !pow::is_legacy_height(pow::height_of({header, len}));
}

}  // namespace

extern "C" {

const char* velpow_version_string(void) { return VELPOW_VERSION_STRING; }

size_t velpow_digest_bytes(void) { return VELPOW_DIGEST_BYTES; }

const char* velpow_strerror(int status) {
  switch (status) {
    case VELPOW_OK: return "success";
    case VELPOW_ERR_NULL: return "null pointer argument";
    case VELPOW_ERR_SHORT_HEADER: return "header shorter than 4 bytes";
    case VELPOW_ERR_FLAGS: return "unknown flag";
    case VELPOW_ERR_NOMEM: return "memory could not be obtained";
    case VELPOW_ERR_ARGON2: return "argon2id hashing failed";
    case VELPOW_ERR_INTERNAL: return "internal error";
    default: return "unknown status";
  }
}

int velpow_ctx_new(velpow_ctx** out, uint32_t flags) {
  if (out == nullptr) return VELPOW_ERR_NULL;
  *out = nullptr;
  const auto mode = prefetch_mode(flags);
  if ((flags & ~known_flags) != 0 || !mode) return VELPOW_ERR_FLAGS;
  return guarded(nullptr, [&] {
    auto* ctx = new (std::nothrow) velpow_ctx;
    if (ctx == nullptr) return VELPOW_ERR_NOMEM;
    ctx->kernel = &pow::kernel_for(*mode, (flags & VELPOW_BMI2) != 0);
    ctx->one_lane = (flags & VELPOW_ONE_LANE) != 0;
    auto tables = velpow::hugepage::HugeBuffer::create(ctx->one_lane ? pow::table_words
                                                                      : tuning::batch_scratch_words);
    if (!tables) {
      delete ctx;
      return VELPOW_ERR_NOMEM;
    }
    ctx->tables.emplace(std::move(*tables));
    *out = ctx;
    return VELPOW_OK;
  });
}

void velpow_ctx_free(velpow_ctx* ctx) { delete ctx; }

const char* velpow_ctx_kernel(const velpow_ctx* ctx) {
  // Every variant name is a string literal, so its view ends in a NUL.
  return ctx == nullptr ? "" : ctx->kernel->name.data();
}

const char* velpow_ctx_error(const velpow_ctx* ctx) { return ctx == nullptr ? "" : ctx->error.c_str(); }

int velpow_hash(velpow_ctx* ctx, const uint8_t* header, size_t len, uint8_t* digest) {
  if (ctx == nullptr) return VELPOW_ERR_NULL;
  return guarded(ctx, [&] {
    ctx->error.clear();
    if (digest == nullptr) return fail(ctx, VELPOW_ERR_NULL, "digest is null");
    if (const int status = check_header(*ctx, header, len); status != VELPOW_OK) return status;
    return hash_one(*ctx, {header, len}, digest);
  });
}

int velpow_hash_many(velpow_ctx* ctx, const uint8_t* const* headers, const size_t* lens, size_t n,
                     uint8_t* digests, size_t* completed) {
  if (completed != nullptr) *completed = 0;
  if (ctx == nullptr) return VELPOW_ERR_NULL;
  return guarded(ctx, [&] {
    ctx->error.clear();
    if (n == 0) return VELPOW_OK;
    if (headers == nullptr || lens == nullptr || digests == nullptr) {
      return fail(ctx, VELPOW_ERR_NULL, "headers, lens or digests is null");
    }
    const std::size_t step = VELPOW_DIGEST_BYTES;
    std::size_t i = 0;
    while (i < n) {
      if (const int status = check_header(*ctx, headers[i], lens[i]); status != VELPOW_OK) return status;
      if (!ctx->one_lane && i + 1 < n && is_sandglass(headers[i], lens[i]) &&
          is_sandglass(headers[i + 1], lens[i + 1])) {
        const auto pair = tuning::sandglass_hash_batch({std::span<const std::uint8_t>(headers[i], lens[i]),
                                                        std::span<const std::uint8_t>(headers[i + 1], lens[i + 1])},
                                                       ctx->tables->words());
        for (std::size_t k = 0; k < pair.size(); ++k) std::memcpy(digests + (i + k) * step, pair[k].data(), step);
        i += 2;
      } else {
        if (const int status = hash_one(*ctx, {headers[i], lens[i]}, digests + i * step); status != VELPOW_OK) {
          return status;
        }
        i += 1;
      }
      if (completed != nullptr) *completed = i;
    }
    return VELPOW_OK;
  });
}

int velpow_below_target(const uint8_t* digest, const uint8_t* target) {
  if (digest == nullptr || target == nullptr) return 0;
  Digest d;
  Digest t;
  std::memcpy(d.data(), digest, d.size());
  std::memcpy(t.data(), target, t.size());
  return pow::below_target(d, t) ? 1 : 0;
}

}  // extern "C"
