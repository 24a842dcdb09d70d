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

#include "api/flags.hpp"
#include "base/messages.hpp"
#include "memory/hugepage.hpp"
#include "pow/scratch.hpp"
#include "pow/cpu_features.hpp"
#include "pow/kernels.hpp"
#include "pow/pow.hpp"
#include "pow/tuning.hpp"

namespace {

namespace pow = velpow::pow;
namespace tuning = velpow::tuning;
namespace msg = velpow::msg;
using velpow::Digest;
using velpow::memory::OutOfMemory;

using velpow::hugepage::HugeBuffer;

static_assert(VELPOW_DIGEST_BYTES == std::tuple_size_v<Digest>);
static_assert(VELPOW_FORK_HEIGHT == pow::fork_height);
static_assert(VELPOW_LANES(tuning::max_lanes) <= VELPOW_LANES_MASK, "the lane field holds every lane count built");
// A count outside the field sets every bit, which no context takes.
static_assert(VELPOW_LANES(0) == UINT32_MAX && VELPOW_LANES(-1) == UINT32_MAX && VELPOW_LANES(16) == UINT32_MAX &&
              VELPOW_LANES(UINT64_MAX) == UINT32_MAX && VELPOW_LANES(0x100000001ull) == UINT32_MAX);

constexpr std::uint32_t known_flags =
    VELPOW_PREFETCH_MASK | VELPOW_BMI2 | VELPOW_ONE_LANE | VELPOW_RESERVE_LEGACY | VELPOW_LANES_MASK;

// The library's own details, beside the program's table.
constexpr msg::Message digests_overlap{msg::Kind::error, "digests overlap header {}"};

}  // namespace

struct velpow_ctx {
  velpow_ctx(const pow::KernelVariant& k, std::size_t n, HugeBuffer t) : kernel(k), lanes(n), tables(std::move(t)) {}

  const pow::KernelVariant& kernel;
  const std::size_t lanes;  // 1 to tuning::max_lanes: the headers a batch hashes side by side
  HugeBuffer tables;        // one word table per lane, lane k's at words [k * table_words, ...)
  std::optional<velpow::pow::Argon2Memory> argon2_memory;  // from the first legacy header on
  std::array<char, 160> error{};                       // the last failure's detail, NUL-terminated

  // The digest scratch the core asks for: lane 0's table, the Argon2 memory
  // (obtained at its first use and kept).
  std::expected<pow::TableSpan, OutOfMemory> table() { return pow::TableSpan(tables.ptr(), pow::table_words); }
  // The first N tables, for a batch of N lanes (N <= lanes).
  template <std::size_t N>
  tuning::LanesScratch<N> lane_tables() {
    return tuning::LanesScratch<N>(tables.ptr(), tuning::scratch_words<N>);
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

// The lane count `flags` ask for: VELPOW_ONE_LANE or VELPOW_LANES(n), else
// the processor's default; nullopt for a count above the widest batch or one
// that contradicts VELPOW_ONE_LANE.
std::optional<std::size_t> lanes_from_flags(std::uint32_t flags) {
  const std::size_t asked = (flags & VELPOW_LANES_MASK) / VELPOW_LANES(1);
  const bool one_lane = (flags & VELPOW_ONE_LANE) != 0;
  if (asked > tuning::max_lanes || (one_lane && asked > 1)) return std::nullopt;
  if (one_lane) return 1;
  return asked != 0 ? asked : tuning::lanes_for_l2(pow::cpu::l2_cache_bytes());
}

// A batch's digests written over a header, or over the arrays that find the
// headers, would change what later headers hash to, and differently with the
// pairing; such a batch is refused whole.
// The count is written after every digest: inside the digests it would
// replace part of one, so it is refused too and then left unwritten.
int refuse_overlap(velpow_ctx& ctx, const std::uint8_t* const* headers, const std::size_t* lens, std::size_t n,
                   const std::uint8_t* digests, std::size_t*& completed) {
  if (n > SIZE_MAX / VELPOW_DIGEST_BYTES) return fail_with(ctx, VELPOW_ERR_OVERLAP, "digests wrap the address space");
  const std::size_t bytes = n * VELPOW_DIGEST_BYTES;
  if (completed != nullptr && overlap(digests, bytes, completed, sizeof *completed)) {
    completed = nullptr;
    return fail_with(ctx, VELPOW_ERR_OVERLAP, "completed overlaps the digests");
  }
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

// Hashes headers 0 to n - 1 in order, consecutive sandglass headers side by
// side, as many as the context has lanes (a shorter run takes the first
// tables), and hands each group's digests to `take(first, digests)`, which
// returns false to stop there. `done` receives the number of headers hashed;
// a failing header stops the walk with its status.
template <class Take>
int hash_in_order(velpow_ctx& ctx, const std::uint8_t* const* headers, const std::size_t* lens, std::size_t n,
                  std::size_t& done, Take&& take) {
  std::size_t i = 0;
  bool more = true;
  while (more && i < n) {
    const std::size_t run = ctx.lanes > 1 ? sandglass_run(headers, lens, i, n, ctx.lanes) : 0;
    if (run > 1) {
      tuning::with_lane_count(run, [&](auto lanes) {
        tuning::LaneMessages<lanes> messages;
        for (std::size_t k = 0; k < lanes; ++k) messages[k] = {headers[i + k], lens[i + k]};
        more = take(i, tuning::sandglass_hash_batch<lanes>(messages, ctx.lane_tables<lanes>()));
      });
      i += run;
    } else {
      std::array<Digest, 1> one;
      if (const int status = hash_one(ctx, headers[i], lens[i], one[0].data()); status != VELPOW_OK) return status;
      more = take(i, one);
      i += 1;
    }
    done = i;
  }
  return VELPOW_OK;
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
  const auto lanes = lanes_from_flags(flags);
  if ((flags & ~known_flags) != 0 || !prefetch || !lanes) return VELPOW_ERR_FLAGS;
  return guarded(nullptr, [&] {
    auto tables = HugeBuffer::create(*lanes * pow::table_words);
    if (!tables) return VELPOW_ERR_NOMEM;
    std::optional<velpow::pow::Argon2Memory> argon2;
    if ((flags & VELPOW_RESERVE_LEGACY) != 0) {
      auto reserved = velpow::pow::Argon2Memory::create();
      if (!reserved) return VELPOW_ERR_NOMEM;
      argon2.emplace(std::move(*reserved));
    }
    void* memory = std::malloc(sizeof(velpow_ctx));
    if (memory == nullptr) return VELPOW_ERR_NOMEM;
    *out = new (memory) velpow_ctx(pow::kernel_for(*prefetch, (flags & VELPOW_BMI2) != 0), *lanes, std::move(*tables));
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

size_t velpow_ctx_lanes(const velpow_ctx* ctx) { return ctx == nullptr ? 0 : ctx->lanes; }

size_t velpow_max_lanes(void) { return tuning::max_lanes; }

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
  std::size_t done = 0;
  const int status = ctx == nullptr ? VELPOW_ERR_NULL : guarded(ctx, [&] {
    ctx->error[0] = '\0';
    if (n == 0) return VELPOW_OK;
    if (headers == nullptr || lens == nullptr || digests == nullptr) {
      return fail_with(*ctx, VELPOW_ERR_NULL, "headers, lens or digests is null");
    }
    if (const int refused = refuse_overlap(*ctx, headers, lens, n, digests, completed); refused != VELPOW_OK) {
      return refused;
    }
    return hash_in_order(*ctx, headers, lens, n, done, [&](std::size_t first, const auto& group) {
      for (std::size_t k = 0; k < group.size(); ++k) {
        std::memcpy(digests + (first + k) * VELPOW_DIGEST_BYTES, group[k].data(), VELPOW_DIGEST_BYTES);
      }
      return true;
    });
  });
  // Only now, so that it cannot change a header it points into (and never
  // into the digests: refuse_overlap drops it then).
  if (completed != nullptr) *completed = done;
  return status;
}

int velpow_verify(velpow_ctx* ctx, const uint8_t* header, size_t len, const uint8_t* target, int* valid) {
  int below = 0;
  const int status = ctx == nullptr ? VELPOW_ERR_NULL : guarded(ctx, [&] {
    ctx->error[0] = '\0';
    if (target == nullptr || valid == nullptr) return fail_with(*ctx, VELPOW_ERR_NULL, "target or valid is null");
    std::array<std::uint8_t, VELPOW_DIGEST_BYTES> digest;
    if (const int hashed = hash_one(*ctx, header, len, digest.data()); hashed != VELPOW_OK) return hashed;
    below = velpow_below_target(digest.data(), target);
    return VELPOW_OK;
  });
  if (valid != nullptr) *valid = below;
  return status;
}

int velpow_verify_many(velpow_ctx* ctx, const uint8_t* const* headers, const size_t* lens, const uint8_t* targets,
                       size_t n, size_t* valid) {
  std::size_t leading = 0;
  const int status = ctx == nullptr ? VELPOW_ERR_NULL : guarded(ctx, [&] {
    ctx->error[0] = '\0';
    if (valid == nullptr) return fail_with(*ctx, VELPOW_ERR_NULL, "valid is null");
    if (n == 0) return VELPOW_OK;
    if (targets == nullptr) return fail_with(*ctx, VELPOW_ERR_NULL, "targets is null");
    if (headers == nullptr || lens == nullptr) return fail_with(*ctx, VELPOW_ERR_NULL, "headers or lens is null");
    std::size_t done = 0;
    // No header is hashed after the group that holds the first invalid one.
    return hash_in_order(*ctx, headers, lens, n, done, [&](std::size_t first, const auto& group) {
      for (std::size_t k = 0; k < group.size(); ++k) {
        if (velpow_below_target(group[k].data(), targets + (first + k) * VELPOW_DIGEST_BYTES) == 0) return false;
        leading = first + k + 1;
      }
      return true;
    });
  });
  // Only now, so that it cannot change a header or target it points into.
  if (valid != nullptr) *valid = leading;
  return status;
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
