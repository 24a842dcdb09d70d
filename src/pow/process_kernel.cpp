// The entry points that run the process's own kernel, chosen once from
// VESKA_PREFETCH and VESKA_BMI2. Kept apart from the kernels themselves so
// that a caller carrying its own settings (the library) links no environment
// reading at all.

#include "pow/sandglass.hpp"

#include "base/environment.hpp"
#include "pow/cpu_features.hpp"
#include "pow/kernels.hpp"
#include "pow/pow.hpp"

namespace velpow::pow {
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

const KernelVariant& active_kernel() {
  const std::uint8_t mode = prefetch_mode();  // decided before the BMI2 flag
  return select_kernel(mode, bmi2_mode());
}

void sandglass_hash_into(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> message,
                         std::span<std::uint32_t> table) {
  active_kernel().hash(out, message, table);
}

std::expected<Digest, std::string> pow_digest(std::span<const std::uint8_t> header, PowScratch& scratch) {
  ScratchView view;
  if (auto* memory = std::get_if<Argon2Memory>(&scratch)) view.argon2 = memory;
  if (auto* table = std::get_if<WordTable>(&scratch)) view.table = table->words();
  return pow_digest(header, view, active_kernel());
}

}  // namespace velpow::pow
