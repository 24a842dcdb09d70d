#pragma once
// The one-lane sandglass kernels and the table that picks one for a prefetch
// mode and a BMI2 flag. Every kernel gives the same digest; they differ only
// in speed. The list of built variants is written once, in kernel_axes:
// their code, names, descriptors and dispatch rows all derive from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "pow/prefetch.hpp"
#include "pow/sandglass_kernel.hpp"

namespace velpow::pow {

using KernelFn = void (*)(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> message, TableSpan table);

struct KernelAxes {
  Prefetch prefetch;
  bool bmi2;
};

// The variants that are built. There is no T1 kernel with BMI2.
inline constexpr std::array<KernelAxes, 7> kernel_axes = {{
    {Prefetch::none, false},
    {Prefetch::none, true},
    {Prefetch::t0, false},
    {Prefetch::t0, true},
    {Prefetch::t1, false},
    {Prefetch::nta, false},
    {Prefetch::nta, true},
}};

// The one rule for the pair that has no kernel of its own: with BMI2, the
// T1 mode runs the T0 kernel.
constexpr KernelAxes dispatched_axes(Prefetch prefetch, bool bmi2) {
  return {bmi2 && prefetch == Prefetch::t1 ? Prefetch::t0 : prefetch, bmi2};
}

struct KernelVariant {
  std::string_view name;  // the prefetch hint's name, then "_plain" or "_bmi2"; NUL-terminated
  Prefetch prefetch;
  bool bmi2;  // only to be run where cpu::processor_has_bmi2()
  KernelFn hash;
};

namespace kernel_detail {

constexpr std::string_view prefetch_name(Prefetch prefetch) {
  switch (prefetch) {
    case Prefetch::none: return "none";
    case Prefetch::t0: return "t0";
    case Prefetch::t1: return "t1";
    case Prefetch::nta: return "nta";
  }
  return "";
}

struct NameText {
  std::array<char, 16> text{};  // zero-filled, so the name ends in a NUL
  std::size_t size = 0;

  constexpr void append(std::string_view piece) {
    for (const char c : piece) text[size++] = c;
  }
};

constexpr NameText name_of(KernelAxes axes) {
  NameText name;
  name.append(prefetch_name(axes.prefetch));
  name.append(axes.bmi2 ? "_bmi2" : "_plain");
  return name;
}

inline constexpr auto names = [] {
  std::array<NameText, kernel_axes.size()> all{};
  for (std::size_t i = 0; i < kernel_axes.size(); ++i) all[i] = name_of(kernel_axes[i]);
  return all;
}();

template <std::size_t... I>
constexpr std::array<KernelVariant, sizeof...(I)> make_variants(std::index_sequence<I...>) {
  return {KernelVariant{std::string_view(names[I].text.data(), names[I].size), kernel_axes[I].prefetch,
                        kernel_axes[I].bmi2,
                        &sandglass_hash_kernel<kernel_axes[I].prefetch, kernel_axes[I].bmi2>}...};
}

}  // namespace kernel_detail

inline constexpr std::array<KernelVariant, kernel_axes.size()> kernel_variants =
    kernel_detail::make_variants(std::make_index_sequence<kernel_axes.size()>{});

// Indexed by [prefetch mode][BMI2 flag]: the position in kernel_variants of
// the variant that runs.
inline constexpr auto dispatch_table = [] {
  std::array<std::array<std::size_t, 2>, prefetch_modes.size()> table{};
  for (const Prefetch prefetch : prefetch_modes) {
    for (const bool bmi2 : {false, true}) {
      const KernelAxes axes = dispatched_axes(prefetch, bmi2);
      std::size_t found = kernel_axes.size();
      for (std::size_t i = 0; i < kernel_axes.size(); ++i) {
        if (kernel_axes[i].prefetch == axes.prefetch && kernel_axes[i].bmi2 == axes.bmi2) found = i;
      }
      table[prefetch_number(prefetch)][bmi2 ? 1 : 0] = found;
    }
  }
  return table;
}();

static_assert(
    [] {
      for (const auto& row : dispatch_table) {
        for (const std::size_t index : row) {
          if (index >= kernel_axes.size()) return false;
        }
      }
      return true;
    }(),
    "every prefetch mode has a kernel with and without BMI2");

// The kernel for a prefetch mode and a BMI2 flag that already says whether
// the BMI2 kernels may run here.
constexpr const KernelVariant& select_kernel(Prefetch prefetch, bool bmi2) {
  return kernel_variants[dispatch_table[prefetch_number(prefetch)][bmi2 ? 1 : 0]];
}

// The kernel of the defaults: T0 prefetch, no BMI2.
inline constexpr const KernelVariant& default_kernel = select_kernel(default_prefetch, false);

// The kernel for a prefetch mode and a request for BMI2, honoured only where
// the processor has BMI2 (asked only when requested).
const KernelVariant& kernel_for(Prefetch prefetch, bool want_bmi2);

// Writes the sandglass digest of `message` to `out` with `kernel`, using
// `table` as scratch (its contents on entry do not matter; it is left
// walked). Allocates nothing and makes no system call.
inline void sandglass_hash_into(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> message,
                                TableSpan table, const KernelVariant& kernel) {
  kernel.hash(out, message, table);
}

}  // namespace velpow::pow
