#pragma once
// Reading the tuning variables: a value, or nullopt when the variable is not
// set. Values are never trimmed; each reader decides what it accepts.

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace velpow {

// The variables the program reads, each named here once.
inline constexpr const char* veska_cpu = "VESKA_CPU";
inline constexpr const char* veska_lanes = "VESKA_LANES";
inline constexpr const char* veska_batch_lanes = "VESKA_BATCH_LANES";
inline constexpr const char* veska_prefetch = "VESKA_PREFETCH";
inline constexpr const char* veska_bmi2 = "VESKA_BMI2";
inline constexpr std::array program_variables = {veska_cpu, veska_lanes, veska_batch_lanes, veska_prefetch, veska_bmi2};

inline std::optional<std::string_view> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace velpow
