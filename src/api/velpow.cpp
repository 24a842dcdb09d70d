// The C interface of libvelpow: a thin layer that checks arguments, owns a
// thread's scratch in a context, maps the core's failure values to statuses,
// and keeps every exception on this side of the boundary. Every rule of the
// hash is the core's.
//
// Nothing here may end or write to its host: the core it links has no fault
// stop and prints nothing, and nothing here allocates through operator new,
// whose failure would throw (and a throw under memory pressure can itself
// fail). The context comes from malloc and keeps its last failure in a fixed
// buffer.

#include <velpow.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <variant>

#include "api/flags.hpp"
#include "base/messages.hpp"
#include "memory/hugepage.hpp"
#include "pow/scratch.hpp"
#include "pow/cpu_features.hpp"
#include "pow/kernels.hpp"
#include "pow/lanes.hpp"
#include "pow/pow.hpp"
#include "pow/tuning.hpp"

namespace {

namespace pow = velpow::pow;
namespace tuning = velpow::tuning;
namespace msg = velpow::msg;
using velpow::Digest;
using velpow::memory::OutOfMemory;

using OneTable = velpow::hugepage::HugeWords<pow::table_words>;
using TwoTables = velpow::hugepage::HugeWords<tuning::batch_scratch_words>;
using ThreeTables = velpow::hugepage::HugeWords<3 * pow::table_words>;
// A context's word tables, one per lane of its batches.
using Tables = std::variant<OneTable, TwoTables, ThreeTables>;

static_assert(VELPOW_DIGEST_BYTES == std::tuple_size_v<Digest>);
static_assert(VELPOW_FORK_HEIGHT == pow::fork_height);

constexpr std::uint32_t known_flags = VELPOW_PREFETCH_MASK | VELPOW_BMI2 | VELPOW_ONE_LANE | VELPOW_RESERVE_LEGACY;

// The library's own details, beside the program's table.
constexpr msg::Message digests_overlap{msg::Kind::error, "digests overlap header {}"};

}  // namespace

struct velpow_ctx {
  velpow_ctx(const pow::KernelVariant& k, Tables t) : kernel(k), tables(std::move(t)) {}

  const pow::KernelVariant& kernel;
  Tables tables;  // VELPOW_ONE_LANE: one table, else as many as the core's cache suits (two or three)
  std::optional<velpow::pow::Argon2Memory> argon2_memory;  // from the first legacy header on
  std::array<char, 160> error{};                       // the last failure's detail, NUL-terminated

  // The digest scratch the core asks for: lane 0's table, the Argon2 memory
  // (obtained at its first use and kept).
  std::expected<pow::TableSpan, OutOfMemory> table() {
    if (const auto* three = std::get_if<ThreeTables>(&tables)) return three->words().first<pow::table_words>();
    if (const auto* two = std::get_if<TwoTables>(&tables)) return two->words().first<pow::table_words>();
    return std::get_if<OneTable>(&tables)->words();
  }
  std::expected<pow::Argon2Span, OutOfMemory> argon2() {
    if (!argon2_memory) {
      auto memory = velpow::pow::Argon2Memory::create();
      if (!memory) return std::unexpected(memory.error());
      argon2_memory.emplace(std::move(*memory));
    }
    return argon2_memory->blocks();
  }
};

namespace {

// [a, a + a_bytes) and [b, b + b_bytes) share a byte.
bool overlap(const void* a, std::size_t a_bytes, const void* b, std::size_t b_bytes) {
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  const auto y = reinterpret_cast<std::uintptr_t>(b);
  return a_bytes != 0 && b_bytes != 0 && x < y + b_bytes && y < x + a_bytes;
}

template <const msg::Message& M, class... Args>
int fail(velpow_ctx& ctx, int status, const Args&... args) {
  msg::format_to<M>(ctx.error, args...);
  return status;
}

int fail_with(velpow_ctx& ctx, int status, std::string_view detail) {
  const std::size_t n = std::min(detail.size(), ctx.error.size() - 1);
  detail.copy(ctx.error.data(), n);
  ctx.error[n] = '\0';
  return status;
}

int report(velpow_ctx& ctx, const pow::DigestFailure& failure) {
  if (const auto* short_header = std::get_if<pow::ShortHeader>(&failure)) {
    return fail<msg::short_header>(ctx, VELPOW_ERR_SHORT_HEADER, short_header->length);
  }
  if (const auto* argon2 = std::get_if<pow::Argon2Failure>(&failure)) {
    return fail_with(ctx, VELPOW_ERR_ARGON2, argon2->reason());
  }
  // The one kind left; get_if, as the variant's throwing accessors are no
  // part of this library.
  return fail<msg::allocation_failed>(ctx, VELPOW_ERR_NOMEM, std::get_if<OutOfMemory>(&failure)->bytes);
}

// Runs `body` with every exception turned into a status: nothing thrown may
// unwind into a C caller. None is expected; the texts are literals, so the
// handler itself needs no memory.
template <class Body>
int guarded(velpow_ctx* ctx, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    if (ctx != nullptr) fail_with(*ctx, VELPOW_ERR_NOMEM, "memory allocation failed");
    return VELPOW_ERR_NOMEM;
  } catch (...) {
    if (ctx != nullptr) fail_with(*ctx, VELPOW_ERR_INTERNAL, "unexpected exception");
    return VELPOW_ERR_INTERNAL;
  }
}

// One header by the height rule, in the context's scratch.
int hash_one(velpow_ctx& ctx, const std::uint8_t* header, std::size_t len, std::uint8_t* out) {
  if (header == nullptr) return fail_with(ctx, VELPOW_ERR_NULL, "header is null");
  const auto digest = pow::pow_digest(std::span<const std::uint8_t>(header, len), ctx, ctx.kernel);
  if (!digest) return report(ctx, digest.error());
  std::memcpy(out, digest->data(), digest->size());
  return VELPOW_OK;
}

template <class T>
std::expected<Tables, OutOfMemory> tables_of() {
  auto tables = T::create();
  if (!tables) return std::unexpected(tables.error());
  return Tables(std::in_place_type<T>, std::move(*tables));
}

// The lane count is settled here, once per context, from the size of the
// core's cache, never from a timing: a third lane only where the
// second-level cache holds three tables.
std::expected<Tables, OutOfMemory> make_tables(bool one_lane) {
  if (one_lane) return tables_of<OneTable>();
  if (pow::lanes::lanes_for_l2(pow::cpu::l2_cache_bytes()) == 3) return tables_of<ThreeTables>();
  return tables_of<TwoTables>();
}

// A batch's digests written over a header, or over the arrays that find the
// headers, would change what later headers hash to, and differently with the
// pairing; such a batch is refused whole.
int refuse_overlap(velpow_ctx& ctx, const std::uint8_t* const* headers, const std::size_t* lens, std::size_t n,
                   const std::uint8_t* digests) {
  if (n > SIZE_MAX / VELPOW_DIGEST_BYTES) return fail_with(ctx, VELPOW_ERR_OVERLAP, "digests wrap the address space");
  const std::size_t bytes = n * VELPOW_DIGEST_BYTES;
  if (overlap(digests, bytes, headers, n * sizeof *headers) || overlap(digests, bytes, lens, n * sizeof *lens)) {
    return fail_with(ctx, VELPOW_ERR_OVERLAP, "digests overlap the headers or lens array");
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (headers[i] != nullptr && overlap(digests, bytes, headers[i], lens[i])) {
      return fail<digests_overlap>(ctx, VELPOW_ERR_OVERLAP, i);
    }
  }
  return VELPOW_OK;
}

bool is_sandglass(const std::uint8_t* header, std::size_t len) {
  if (header == nullptr) return false;
  const auto height = pow::header_height({header, len});
  return height && !pow::is_legacy_height(*height);
}

// The sandglass headers from `first` on, up to `most`, that a batch can take
// side by side.
std::size_t sandglass_run(const std::uint8_t* const* headers, const std::size_t* lens, std::size_t first,
                          std::size_t n, std::size_t most) {
  std::size_t run = 0;
  while (run < most && first + run < n && is_sandglass(headers[first + run], lens[first + run])) ++run;
  return run;
}

}  // namespace

extern "C" {

const char* velpow_version_string(void) { return VELPOW_VERSION_STRING; }

uint32_t velpow_version_number(void) { return VELPOW_VERSION_NUMBER; }

uint32_t velpow_fork_height(void) { return VELPOW_FORK_HEIGHT; }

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
    case VELPOW_ERR_OVERLAP: return "digests overlap a header";
    default: return "unknown status";
  }
}

int velpow_ctx_new(velpow_ctx** out, uint32_t flags) {
  if (out == nullptr) return VELPOW_ERR_NULL;
  *out = nullptr;
  const auto prefetch = velpow::api::prefetch_from_flags(flags);
  if ((flags & ~known_flags) != 0 || !prefetch) return VELPOW_ERR_FLAGS;
  return guarded(nullptr, [&] {
    auto tables = make_tables((flags & VELPOW_ONE_LANE) != 0);
    if (!tables) return VELPOW_ERR_NOMEM;
    std::optional<velpow::pow::Argon2Memory> argon2;
    if ((flags & VELPOW_RESERVE_LEGACY) != 0) {
      auto reserved = velpow::pow::Argon2Memory::create();
      if (!reserved) return VELPOW_ERR_NOMEM;
      argon2.emplace(std::move(*reserved));
    }
    void* memory = std::malloc(sizeof(velpow_ctx));
    if (memory == nullptr) return VELPOW_ERR_NOMEM;
    *out = new (memory) velpow_ctx(pow::kernel_for(*prefetch, (flags & VELPOW_BMI2) != 0), std::move(*tables));
    (*out)->argon2_memory = std::move(argon2);
    return VELPOW_OK;
  });
}

void velpow_ctx_free(velpow_ctx* ctx) {
  if (ctx == nullptr) return;
  ctx->~velpow_ctx();
  std::free(ctx);
}

const char* velpow_ctx_kernel(const velpow_ctx* ctx) {
  // Every variant's name ends in a NUL.
  return ctx == nullptr ? "" : ctx->kernel.name.data();
}

size_t velpow_ctx_lanes(const velpow_ctx* ctx) {
  if (ctx == nullptr) return 0;
  return std::holds_alternative<TwoTables>(ctx->tables) ? tuning::batch_lanes : 1;
}

const char* velpow_ctx_error(const velpow_ctx* ctx) { return ctx == nullptr ? "" : ctx->error.data(); }

int velpow_hash(velpow_ctx* ctx, const uint8_t* header, size_t len, uint8_t* digest) {
  if (ctx == nullptr) return VELPOW_ERR_NULL;
  return guarded(ctx, [&] {
    ctx->error[0] = '\0';
    if (digest == nullptr) return fail_with(*ctx, VELPOW_ERR_NULL, "digest is null");
    return hash_one(*ctx, header, len, digest);
  });
}

int velpow_hash_many(velpow_ctx* ctx, const uint8_t* const* headers, const size_t* lens, size_t n,
                     uint8_t* digests, size_t* completed) {
  if (completed != nullptr) *completed = 0;
  if (ctx == nullptr) return VELPOW_ERR_NULL;
  return guarded(ctx, [&] {
    ctx->error[0] = '\0';
    if (n == 0) return VELPOW_OK;
    if (headers == nullptr || lens == nullptr || digests == nullptr) {
      return fail_with(*ctx, VELPOW_ERR_NULL, "headers, lens or digests is null");
    }
    if (const int status = refuse_overlap(*ctx, headers, lens, n, digests); status != VELPOW_OK) return status;
    const std::size_t step = VELPOW_DIGEST_BYTES;
    const auto* const two_tables = std::get_if<TwoTables>(&ctx->tables);
    const auto* const three_tables = std::get_if<ThreeTables>(&ctx->tables);
    const std::size_t lanes = three_tables != nullptr ? 3 : two_tables != nullptr ? 2 : 1;
    const auto header = [&](std::size_t k) { return std::span<const std::uint8_t>(headers[k], lens[k]); };
    const auto store = [&](std::size_t first, const auto& lane_digests) {
      for (std::size_t k = 0; k < lane_digests.size(); ++k) {
        std::memcpy(digests + (first + k) * step, lane_digests[k].data(), step);
      }
    };
    std::size_t i = 0;
    while (i < n) {
      // Consecutive sandglass headers go side by side, as many as the
      // context has lanes; a shorter run of two takes the first two tables.
      const std::size_t run = lanes > 1 ? sandglass_run(headers, lens, i, n, lanes) : 0;
      if (run == 3) {
        store(i, pow::lanes::sandglass_hash_lanes<3>({header(i), header(i + 1), header(i + 2)}, three_tables->words()));
        i += 3;
      } else if (run == 2) {
        const tuning::BatchScratch scratch = three_tables != nullptr
                                                 ? three_tables->words().first<tuning::batch_scratch_words>()
                                                 : two_tables->words();
        store(i, tuning::sandglass_hash_batch({header(i), header(i + 1)}, scratch));
        i += 2;
      } else {
        if (const int status = hash_one(*ctx, headers[i], lens[i], digests + i * step); status != VELPOW_OK) {
          return status;
        }
        i += 1;
      }
      if (completed != nullptr) *completed = i;
    }
    return VELPOW_OK;
  });
}

int velpow_verify(velpow_ctx* ctx, const uint8_t* header, size_t len, const uint8_t* target, int* valid) {
  if (valid != nullptr) *valid = 0;
  if (ctx == nullptr) return VELPOW_ERR_NULL;
  return guarded(ctx, [&] {
    ctx->error[0] = '\0';
    if (target == nullptr || valid == nullptr) return fail_with(*ctx, VELPOW_ERR_NULL, "target or valid is null");
    std::array<std::uint8_t, VELPOW_DIGEST_BYTES> digest;
    if (const int status = hash_one(*ctx, header, len, digest.data()); status != VELPOW_OK) return status;
    *valid = velpow_below_target(digest.data(), target);
    return VELPOW_OK;
  });
}

int velpow_verify_many(velpow_ctx* ctx, const uint8_t* const* headers, const size_t* lens, const uint8_t* targets,
                       size_t n, size_t* valid) {
  if (valid != nullptr) *valid = 0;
  if (ctx == nullptr) return VELPOW_ERR_NULL;
  if (valid == nullptr) {
    ctx->error[0] = '\0';
    return fail_with(*ctx, VELPOW_ERR_NULL, "valid is null");
  }
  if (n != 0 && targets == nullptr) {
    ctx->error[0] = '\0';
    return fail_with(*ctx, VELPOW_ERR_NULL, "targets is null");
  }
  // In runs through the batch, so that its lanes stay full; a run is a
  // multiple of every lane count and costs no memory beyond this stack.
  constexpr std::size_t run = 24;
  std::array<std::uint8_t, run * VELPOW_DIGEST_BYTES> digests;
  for (std::size_t start = 0; start < n; start += run) {
    const std::size_t count = std::min(run, n - start);
    std::size_t completed = 0;
    const int status = velpow_hash_many(ctx, headers + start, lens + start, count, digests.data(), &completed);
    for (std::size_t i = 0; i < completed; ++i) {
      if (velpow_below_target(&digests[i * VELPOW_DIGEST_BYTES], &targets[(start + i) * VELPOW_DIGEST_BYTES]) == 0) {
        ctx->error[0] = '\0';  // a failure later in the run is not reported on
        return VELPOW_OK;
      }
      *valid = start + i + 1;
    }
    if (status != VELPOW_OK) return status;
  }
  return VELPOW_OK;
}

int velpow_header_height(const uint8_t* header, size_t len, uint32_t* height, int* legacy) {
  if (header == nullptr) return VELPOW_ERR_NULL;
  const auto read = pow::header_height(std::span<const std::uint8_t>(header, len));
  if (!read) return VELPOW_ERR_SHORT_HEADER;
  if (height != nullptr) *height = *read;
  if (legacy != nullptr) *legacy = pow::is_legacy_height(*read) ? 1 : 0;
  return VELPOW_OK;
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
