/*
 * Narrows a BMI2 request to what the processor supports before the table lookup.
 */
#include "pow/kernels.hpp"

#include "pow/cpu_features.hpp"

namespace velpow::pow {

const KernelVariant& kernel_for(Prefetch prefetch, bool want_bmi2) {
  return select_kernel(prefetch, want_bmi2 && cpu::processor_has_bmi2());
}

}  // namespace velpow::pow
