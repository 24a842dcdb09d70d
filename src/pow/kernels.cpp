#include "pow/kernels.hpp"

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


std::uint8_t prefetch_mode_from(std::optional<std::string_view> value) {
  if (!value || !text::is_valid_utf8(*value)) return default_prefetch_mode;
  const std::optional<std::uint64_t> mode = text::parse_unsigned(*value, UINT8_MAX);
  if (!mode || *mode >= prefetch_mode_count) return default_prefetch_mode;
  return static_cast<std::uint8_t>(*mode);
}

const KernelVariant& kernel_for(std::uint8_t mode, bool want_bmi2) {
  return select_kernel(mode, want_bmi2 && cpu::processor_has_bmi2());
}


}  // namespace velpow::pow
