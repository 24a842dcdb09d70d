#include "cli/settings.hpp"

#include <cstdint>

#include "base/text.hpp"
#include "cli/environment.hpp"
#include "pow/cpu_features.hpp"
#include "pow/tuning.hpp"

namespace velpow::cli {

namespace {

std::optional<std::uint64_t> count_from_setting(std::optional<std::string_view> value) {
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return text::parse_unsigned(*value);
}

}  // namespace

std::size_t lanes_from_setting(std::optional<std::string_view> value) {
  return count_from_setting(value) == 2u ? 2 : 1;
}

std::size_t requested_lanes() { return lanes_from_setting(environment_value(veska_lanes)); }

std::optional<std::size_t> batch_lanes_from_setting(std::optional<std::string_view> value) {
  const std::optional<std::uint64_t> count = count_from_setting(value);
  if (!count || !tuning::is_built_lane_count(*count)) return std::nullopt;
  return static_cast<std::size_t>(*count);
}

std::size_t search_lanes() {
  return batch_lanes_from_setting(environment_value(veska_batch_lanes)).value_or(requested_lanes());
}

pow::Prefetch prefetch_mode_from(std::optional<std::string_view> value) {
  if (!value || !text::is_valid_utf8(*value)) return pow::default_prefetch;
  const std::optional<std::uint64_t> number = text::parse_unsigned(*value, UINT8_MAX);
  if (!number) return pow::default_prefetch;
  return pow::prefetch_from_number(*number).value_or(pow::default_prefetch);
}

namespace {

// Function-local statics give exactly the once-per-process initialisation the
// two values need: one caller runs the initialiser, a concurrent one waits,
// and afterwards a call loads the guard and the value.
pow::Prefetch prefetch_mode() {
  static const pow::Prefetch MODE = prefetch_mode_from(environment_value(veska_prefetch));
  return MODE;
}

bool bmi2_mode() {
  static const bool BMI2_MODE = bmi2_mode_from(environment_value(veska_bmi2), pow::cpu::processor_has_bmi2);
  return BMI2_MODE;
}

}  // namespace

const pow::KernelVariant& process_kernel() {
  const pow::Prefetch mode = prefetch_mode();  // decided before the BMI2 flag
  return pow::select_kernel(mode, bmi2_mode());
}

}  // namespace velpow::cli
