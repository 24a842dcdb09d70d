// Differential target for the sandglass hash: every one-lane kernel variant
// this processor can run, the height-rule entry point, the grind's two-lane
// batch, the three-lane batch and libvelpow's batch call must give one digest
// per message.
//
// Input: byte 0 chooses where the rest is cut into message A and message B
// (bits 1 to 7) and whether A's height is forced near the fork height, on
// either side of it (bit 0); byte 1 gives libvelpow's context flags (prefetch
// hint, BMI2, one lane, and in bits 5 to 7 a lane count, 0 for the
// library's choice). Each message is cut to 300 bytes and padded to the 4
// bytes of a height. A is hashed by every variant; B by one, as the reference
// for the batches' other lanes; every batch width hashes A and B alternating
// and the library (A, B, A) in as many lanes as its context has.
//
// Heights below the fork are hashed by the kernels all the same (they do not
// look at the height); only the height-rule entry point is skipped there,
// since it would run the slow legacy Argon2id hash, which has a single
// implementation to compare with.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <velpow.h>

#include "pow/cpu_features.hpp"
#include "pow/kernels.hpp"
#include "pow/pow.hpp"
#include "pow/tuning.hpp"
#include "support.hpp"

namespace {

constexpr std::size_t max_message = 300;

// The height rule's scratch: the one table; never asked for Argon2 memory,
// which only a legacy height (left out here) needs.
struct Scratch {
  velpow::pow::TableSpan words;
  std::expected<velpow::pow::TableSpan, velpow::memory::OutOfMemory> table() { return words; }
  std::expected<velpow::pow::Argon2Span, velpow::memory::OutOfMemory> argon2() {
    FUZZ_CHECK(false);
    return std::unexpected(velpow::memory::OutOfMemory{0});
  }
};

std::vector<std::uint8_t> message_from(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> message(bytes.begin(), bytes.begin() + std::min(bytes.size(), max_message));
  if (message.size() < velpow::pow::height_bytes) message.resize(velpow::pow::height_bytes, 0);
  return message;
}

velpow::Digest run(const velpow::pow::KernelVariant& variant, std::span<const std::uint8_t> message,
                   velpow::pow::TableSpan table) {
  velpow::Digest digest{};
  variant.hash(digest, message, table);
  return digest;
}

// libvelpow's velpow_hash_many on (A, B, A): side by side when they are
// sandglass headers and the context allows it, else one at a time. A legacy
// header would run the slow Argon2id hash: such inputs are left out.
void check_library(std::uint8_t flag_byte, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                   const velpow::Digest& digest_a, const velpow::Digest& digest_b) {
  using velpow::pow::header_height;
  using velpow::pow::is_legacy_height;
  if (is_legacy_height(*header_height(a)) || is_legacy_height(*header_height(b))) return;
  const std::uint32_t hint = flag_byte % 5u;  // VELPOW_PREFETCH_DEFAULT .. VELPOW_PREFETCH_NTA
  const bool one_lane = (flag_byte & VELPOW_ONE_LANE) != 0;
  const std::size_t lanes = one_lane ? 0 : (flag_byte >> 5) % (velpow_max_lanes() + 1);
  // Zero lanes: no VELPOW_LANES at all, the library's default.
  const std::uint32_t flags =
      hint | (flag_byte & (VELPOW_BMI2 | VELPOW_ONE_LANE)) | (lanes != 0 ? VELPOW_LANES(lanes) : 0u);
  velpow_ctx* ctx = nullptr;
  FUZZ_CHECK(velpow_ctx_new(&ctx, flags) == VELPOW_OK && ctx != nullptr);

  // The kernel the flags name: hint 0 is the default PREFETCHT0; BMI2 only
  // where the processor has it; no PREFETCHT1 kernel with BMI2.
  using velpow::pow::Prefetch;
  static constexpr Prefetch modes[] = {Prefetch::t0, Prefetch::none, Prefetch::t0, Prefetch::t1, Prefetch::nta};
  const auto& expected = velpow::pow::select_kernel(modes[hint], (flags & VELPOW_BMI2) != 0 &&
                                                                      velpow::pow::cpu::processor_has_bmi2());
  FUZZ_CHECK(std::string_view(velpow_ctx_kernel(ctx)) == expected.name);
  FUZZ_CHECK(velpow_ctx_lanes(ctx) ==
             (one_lane ? 1 : lanes != 0 ? lanes : velpow::tuning::lanes_for_l2(velpow::pow::cpu::l2_cache_bytes())));

  const std::uint8_t* headers[] = {a.data(), b.data(), a.data()};
  const std::size_t lens[] = {a.size(), b.size(), a.size()};
  std::array<std::uint8_t, 3 * VELPOW_DIGEST_BYTES> digests{};
  std::size_t completed = 0;
  FUZZ_CHECK(velpow_hash_many(ctx, headers, lens, 3, digests.data(), &completed) == VELPOW_OK);
  FUZZ_CHECK(completed == 3);
  FUZZ_CHECK(std::ranges::equal(std::span(digests).first(32), digest_a));
  FUZZ_CHECK(std::ranges::equal(std::span(digests).subspan(32, 32), digest_b));
  FUZZ_CHECK(std::ranges::equal(std::span(digests).last(32), digest_a));
  velpow_ctx_free(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static std::vector<std::uint32_t> table_words(velpow::pow::table_words);
  static std::vector<std::uint32_t> batch_words(velpow::tuning::scratch_words<velpow::tuning::max_lanes>);
  static const velpow::pow::TableSpan table(table_words.data(), velpow::pow::table_words);
  static Scratch pow_scratch{table};
  static const bool bmi2 = velpow::pow::cpu::processor_has_bmi2();

  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  const std::size_t cut = rest.size() * (data[0] >> 1) / 128;
  std::vector<std::uint8_t> a = message_from(rest.first(cut));
  const std::vector<std::uint8_t> b = message_from(rest.subspan(cut));
  if ((data[0] & 1) != 0) {
    const std::uint32_t height = velpow::pow::fork_height - 128 + a[3];
    a[0] = static_cast<std::uint8_t>(height >> 24);
    a[1] = static_cast<std::uint8_t>(height >> 16);
    a[2] = static_cast<std::uint8_t>(height >> 8);
    a[3] = static_cast<std::uint8_t>(height);
  }

  // Leftovers from the previous hash must not matter: start from junk.
  std::ranges::fill(table, 0xA5A5A5A5u ^ data[0]);
  const velpow::Digest reference = run(velpow::pow::select_kernel(velpow::pow::Prefetch::none, false), a, table);
  for (const velpow::pow::KernelVariant& variant : velpow::pow::kernel_variants) {
    if (variant.bmi2 && !bmi2) continue;
    FUZZ_CHECK(run(variant, a, table) == reference);
  }

  if (velpow::pow::is_legacy_height(*velpow::pow::header_height(a))) {
    velpow::Digest digest{};
    velpow::pow::sandglass_hash_into(digest, a, table, velpow::pow::default_kernel);
    FUZZ_CHECK(digest == reference);
  } else {
    const auto digest = velpow::pow::pow_digest(a, pow_scratch, velpow::pow::default_kernel);
    FUZZ_CHECK(digest && *digest == reference);
  }

  const velpow::Digest reference_b = run(velpow::pow::default_kernel, b, table);
  // Every batch width, a and b alternating, b first in odd widths.
  for (std::size_t n = velpow::tuning::batch_lanes; n <= velpow::tuning::max_lanes; ++n) {
    velpow::tuning::with_lane_count(n, [&](auto lanes) {
      velpow::tuning::LaneMessages<lanes> messages;
      for (std::size_t k = 0; k < lanes; ++k) messages[k] = (k + lanes) % 2 == 0 ? a : b;
      const auto digests = velpow::tuning::sandglass_hash_batch<lanes>(
          messages, velpow::tuning::LanesScratch<lanes>(batch_words.data(), velpow::tuning::scratch_words<lanes>));
      for (std::size_t k = 0; k < lanes; ++k) FUZZ_CHECK(digests[k] == ((k + lanes) % 2 == 0 ? reference : reference_b));
    });
  }

  check_library(data[1], a, b, reference, reference_b);
  return 0;
}
