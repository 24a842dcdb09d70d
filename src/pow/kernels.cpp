#include "pow/kernels.hpp"

#include "base/environment.hpp"
#include "base/text.hpp"
#include "pow/cpu_features.hpp"

namespace velpow::pow {

template void sandglass_hash_kernel<Prefetch::none, false>(std::span<std::uint8_t, 32>,
                                                           std::span<const std::uint8_t>,
                                                           std::span<std::uint32_t>);
template void sandglass_hash_kernel<Prefetch::none, true>(std::span<std::uint8_t, 32>,
                                                          std::span<const std::uint8_t>,
                                                          std::span<std::uint32_t>);
template void sandglass_hash_kernel<Prefetch::t0, false>(std::span<std::uint8_t, 32>,
                                                         std::span<const std::uint8_t>,
                                                         std::span<std::uint32_t>);
template void sandglass_hash_kernel<Prefetch::t0, true>(std::span<std::uint8_t, 32>,
                                                        std::span<const std::uint8_t>,
                                                        std::span<std::uint32_t>);
template void sandglass_hash_kernel<Prefetch::t1, false>(std::span<std::uint8_t, 32>,
                                                         std::span<const std::uint8_t>,
                                                         std::span<std::uint32_t>);
template void sandglass_hash_kernel<Prefetch::nta, false>(std::span<std::uint8_t, 32>,
                                                          std::span<const std::uint8_t>,
                                                          std::span<std::uint32_t>);
template void sandglass_hash_kernel<Prefetch::nta, true>(std::span<std::uint8_t, 32>,
                                                         std::span<const std::uint8_t>,
                                                         std::span<std::uint32_t>);

namespace {

// Function-local statics give exactly the once-per-process initialisation the
// two values need: one caller runs the initialiser, a concurrent one waits,
// and afterwards a call loads the guard and the value.
std::uint8_t prefetch_mode() {
  static const std::uint8_t MODE = prefetch_mode_from(environment_value("VESKA_PREFETCH"));
  return MODE;
}

bool bmi2_mode() {
  static const bool BMI2_MODE = bmi2_mode_from(environment_value("VESKA_BMI2"), cpu::processor_has_bmi2);
  return BMI2_MODE;
}

}  // namespace

std::uint8_t prefetch_mode_from(std::optional<std::string_view> value) {
  if (!value || !text::is_valid_utf8(*value)) return default_prefetch_mode;
  const std::optional<std::uint64_t> mode = text::parse_unsigned(*value, UINT8_MAX);
  if (!mode || *mode >= prefetch_mode_count) return default_prefetch_mode;
  return static_cast<std::uint8_t>(*mode);
}

const KernelVariant& kernel_for(std::uint8_t mode, bool want_bmi2) {
  return select_kernel(mode, want_bmi2 && cpu::processor_has_bmi2());
}

const KernelVariant& active_kernel() {
  const std::uint8_t mode = prefetch_mode();  // decided before the BMI2 flag
  return select_kernel(mode, bmi2_mode());
}

}  // namespace velpow::pow
