// The VESKA_ tuning values: VESKA_CPU (requested_cpu, cpu_mask), VESKA_LANES
// (lanes_from_setting), VESKA_PREFETCH (prefetch_mode_from, then the kernel it
// selects) and VESKA_BMI2 (bmi2_mode_from). The input is the value, never
// trimmed. Properties, judged with an independent unsigned-decimal
// recogniser that compares digit strings:
// - VESKA_CPU: invalid UTF-8 asks for nothing; text outside the grammar or
//   above 2^64 - 1 is "invalid VESKA_CPU"; 65536 and above "VESKA_CPU out of
//   range"; otherwise that index, whose mask has max(128, index / 8 + 1)
//   bytes and exactly the one bit set;
// - VESKA_LANES: 2 exactly for valid text naming 2, otherwise 1; VESKA_BATCH_LANES
//   (batch_lanes_from_setting): a built width for valid text naming one, else none;
// - VESKA_PREFETCH: 0 to 3 for valid text naming them (any number of leading
//   zeros), otherwise 1; the selected kernel has that mode's prefetch, and
//   mode 2 with BMI2 runs the PREFETCHT0 kernel;
// - VESKA_BMI2: the processor is asked exactly when the value is the one
//   byte "1", and its answer is then the flag.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/pinning.hpp"
#include "cli/settings.hpp"
#include "pow/kernels.hpp"
#include "pow/tuning.hpp"
#include "support.hpp"

namespace {

std::optional<std::string_view> named_value(std::string_view value) {
  if (!fuzz::utf8_valid(value)) return std::nullopt;
  const auto digits = fuzz::unsigned_digits(value);
  if (!digits || !fuzz::digits_at_most(*digits, UINT64_MAX)) return std::nullopt;
  return fuzz::significant(*digits);
}

void check_cpu(std::string_view value) {
  const auto cpu = velpow::cli::requested_cpu(value);
  if (!fuzz::utf8_valid(value)) {
    FUZZ_CHECK(cpu && !cpu->has_value());
    return;
  }
  const auto digits = fuzz::unsigned_digits(value);
  if (!digits || !fuzz::digits_at_most(*digits, UINT64_MAX)) {
    FUZZ_CHECK(!cpu && cpu.error() == "invalid VESKA_CPU");
    return;
  }
  if (!fuzz::digits_at_most(*digits, 65535)) {
    FUZZ_CHECK(!cpu && cpu.error() == "VESKA_CPU out of range");
    return;
  }
  FUZZ_CHECK(cpu && cpu->has_value() && fuzz::same_digits(*digits, **cpu));
  const std::uint64_t index = **cpu;
  const auto mask = velpow::cli::cpu_mask(index);
  FUZZ_CHECK(mask.size() == std::max<std::uint64_t>(128, index / 8 + 1));
  for (std::size_t i = 0; i < mask.size(); ++i) {
    const unsigned expected = i == index / 8 ? 1u << (index % 8) : 0u;
    FUZZ_CHECK(mask[i] == expected);
  }
}

void check_lanes(std::string_view value) {
  const auto named = named_value(value);
  FUZZ_CHECK(velpow::cli::lanes_from_setting(value) == (named == "2" ? 2u : 1u));
  // The wider batch: a built width, or no answer at all.
  std::optional<std::size_t> width;
  for (std::size_t n = velpow::tuning::batch_lanes; n <= velpow::tuning::max_lanes; ++n) {
    if (named == std::to_string(n)) width = n;
  }
  FUZZ_CHECK(velpow::cli::batch_lanes_from_setting(value) == width);
}

void check_prefetch(std::string_view value, bool bmi2) {
  const auto named = named_value(value);
  using velpow::pow::Prefetch;
  Prefetch expected = Prefetch::t0;
  if (named == "") expected = Prefetch::none;
  if (named == "1") expected = Prefetch::t0;
  if (named == "2") expected = Prefetch::t1;
  if (named == "3") expected = Prefetch::nta;
  const Prefetch mode = velpow::cli::prefetch_mode_from(value);
  FUZZ_CHECK(mode == expected);
  const auto& kernel = velpow::pow::select_kernel(mode, bmi2);
  FUZZ_CHECK(kernel.bmi2 == bmi2);
  FUZZ_CHECK(kernel.prefetch == (mode == Prefetch::t1 && bmi2 ? Prefetch::t0 : mode));
}

void check_bmi2(std::string_view value, bool processor_answer) {
  int queries = 0;
  const bool flag = velpow::cli::bmi2_mode_from(std::optional(value), [&] {
    ++queries;
    return processor_answer;
  });
  const bool exactly_one = value.size() == 1 && value[0] == '1';
  FUZZ_CHECK(queries == (exactly_one ? 1 : 0));
  FUZZ_CHECK(flag == (exactly_one && processor_answer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = fuzz::as_text(data, size);
  if (size == 0) {
    // Not set at all: no pinning, one lane, mode 1, no processor query.
    const auto cpu = velpow::cli::requested_cpu(std::nullopt);
    FUZZ_CHECK(cpu && !cpu->has_value());
    FUZZ_CHECK(velpow::cli::lanes_from_setting(std::nullopt) == 1);
    FUZZ_CHECK(velpow::cli::prefetch_mode_from(std::nullopt) == velpow::pow::Prefetch::t0);
    FUZZ_CHECK(!velpow::cli::bmi2_mode_from(std::nullopt, [] {
      FUZZ_CHECK(false);
      return true;
    }));
  }
  check_cpu(value);
  check_lanes(value);
  const bool bit = size % 2 == 1;
  check_prefetch(value, bit);
  check_bmi2(value, bit);
  return 0;
}
