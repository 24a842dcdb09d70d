#pragma once
// The seven one-lane sandglass kernels, the table that picks one of them from
// the process's prefetch mode and BMI2 flag, and the rules that turn
// VESKA_PREFETCH and VESKA_BMI2 into those two values. Every kernel gives the
// same digest; they differ only in speed.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "pow/sandglass_kernel.hpp"

namespace velpow::pow {

using KernelFn = void (*)(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> message,
                          std::span<std::uint32_t> table);

struct KernelVariant {
  std::string_view name;  // e.g. "t0_bmi2": the prefetch hint, then plain or bmi2
  Prefetch prefetch;
  bool bmi2;  // only to be run where cpu::processor_has_bmi2()
  KernelFn hash;
};

// Built once, in kernels.cpp.
extern template void sandglass_hash_kernel<Prefetch::none, false>(std::span<std::uint8_t, 32>,
                                                                  std::span<const std::uint8_t>,
                                                                  std::span<std::uint32_t>);
extern template void sandglass_hash_kernel<Prefetch::none, true>(std::span<std::uint8_t, 32>,
                                                                 std::span<const std::uint8_t>,
                                                                 std::span<std::uint32_t>);
extern template void sandglass_hash_kernel<Prefetch::t0, false>(std::span<std::uint8_t, 32>,
                                                                std::span<const std::uint8_t>,
                                                                std::span<std::uint32_t>);
extern template void sandglass_hash_kernel<Prefetch::t0, true>(std::span<std::uint8_t, 32>,
                                                               std::span<const std::uint8_t>,
                                                               std::span<std::uint32_t>);
extern template void sandglass_hash_kernel<Prefetch::t1, false>(std::span<std::uint8_t, 32>,
                                                                std::span<const std::uint8_t>,
                                                                std::span<std::uint32_t>);
extern template void sandglass_hash_kernel<Prefetch::nta, false>(std::span<std::uint8_t, 32>,
                                                                 std::span<const std::uint8_t>,
                                                                 std::span<std::uint32_t>);
extern template void sandglass_hash_kernel<Prefetch::nta, true>(std::span<std::uint8_t, 32>,
                                                                std::span<const std::uint8_t>,
                                                                std::span<std::uint32_t>);

namespace kernel_detail {

constexpr std::string_view variant_name(Prefetch prefetch, bool bmi2) {
  switch (prefetch) {
    case Prefetch::none: return bmi2 ? "none_bmi2" : "none_plain";
    case Prefetch::t0: return bmi2 ? "t0_bmi2" : "t0_plain";
    case Prefetch::t1: return bmi2 ? "t1_bmi2" : "t1_plain";
    case Prefetch::nta: return bmi2 ? "nta_bmi2" : "nta_plain";
  }
  return "";
}

// The descriptor is derived from the same two template arguments as the
// kernel it points to, so a name can never describe another variant's code.
template <Prefetch P, bool Bmi2>
inline constexpr KernelVariant variant{variant_name(P, Bmi2), P, Bmi2, &sandglass_hash_kernel<P, Bmi2>};

}  // namespace kernel_detail

inline constexpr const KernelVariant& kernel_none_plain = kernel_detail::variant<Prefetch::none, false>;
inline constexpr const KernelVariant& kernel_none_bmi2 = kernel_detail::variant<Prefetch::none, true>;
inline constexpr const KernelVariant& kernel_t0_plain = kernel_detail::variant<Prefetch::t0, false>;
inline constexpr const KernelVariant& kernel_t0_bmi2 = kernel_detail::variant<Prefetch::t0, true>;
inline constexpr const KernelVariant& kernel_t1_plain = kernel_detail::variant<Prefetch::t1, false>;
inline constexpr const KernelVariant& kernel_nta_plain = kernel_detail::variant<Prefetch::nta, false>;
inline constexpr const KernelVariant& kernel_nta_bmi2 = kernel_detail::variant<Prefetch::nta, true>;

inline constexpr std::array<const KernelVariant*, 7> kernel_variants = {
    &kernel_none_plain, &kernel_none_bmi2, &kernel_t0_plain, &kernel_t0_bmi2,
    &kernel_t1_plain,   &kernel_nta_plain, &kernel_nta_bmi2,
};

inline constexpr std::uint8_t prefetch_mode_count = 4;
inline constexpr std::uint8_t default_prefetch_mode = 1;

// Indexed by [MODE][BMI2_MODE].
inline constexpr std::array<std::array<const KernelVariant*, 2>, prefetch_mode_count> dispatch_table = {{
    {&kernel_none_plain, &kernel_none_bmi2},
    {&kernel_t0_plain, &kernel_t0_bmi2},
    // No PREFETCHT1 kernel is built for BMI2: with BMI2 the PREFETCHT0 one serves.
    {&kernel_t1_plain, &kernel_t0_bmi2},
    {&kernel_nta_plain, &kernel_nta_bmi2},
}};

// Precondition: mode < prefetch_mode_count, which every value that
// prefetch_mode_from returns satisfies.
constexpr const KernelVariant& select_kernel(std::uint8_t mode, bool bmi2) {
  return *dispatch_table[mode][bmi2 ? 1 : 0];
}

// The prefetch mode for a VESKA_PREFETCH value (nullopt: not set). 0 to 3 in
// unsigned decimal text is that mode; anything else, invalid UTF-8 and
// surrounding spaces included, is the default mode 1. Never trims.
std::uint8_t prefetch_mode_from(std::optional<std::string_view> value);

// The BMI2 flag for a VESKA_BMI2 value (nullopt: not set): only exactly "1"
// asks the processor, and then its answer is the flag. Every other value is
// false without a query.
template <std::predicate Query>
bool bmi2_mode_from(std::optional<std::string_view> value, Query&& processor_has_bmi2) {
  return value == "1" && processor_has_bmi2();
}

// The kernel for settings a caller carries itself rather than reads from the
// environment: prefetch `mode` (< prefetch_mode_count) and a BMI2 request,
// honoured only where the processor has BMI2.
const KernelVariant& kernel_for(std::uint8_t mode, bool want_bmi2);

// The kernel sandglass_hash_into runs in this process. The first call of
// either decides MODE from VESKA_PREFETCH and then BMI2_MODE from VESKA_BMI2
// (and the processor), once, with concurrent first callers waiting for it;
// every later call is two loads and a table lookup, and later changes to the
// environment go unseen. Prints nothing, whatever the values.
const KernelVariant& active_kernel();

}  // namespace velpow::pow
