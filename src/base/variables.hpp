#pragma once
// The names of the tuning variables: the program reads them, the advisor
// prints settings for them, the tests and manual pages check them.

#include <array>

namespace velpow {

// The variables the program reads, each named here once.
inline constexpr const char* veska_cpu = "VESKA_CPU";
inline constexpr const char* veska_lanes = "VESKA_LANES";
inline constexpr const char* veska_batch_lanes = "VESKA_BATCH_LANES";
inline constexpr const char* veska_prefetch = "VESKA_PREFETCH";
inline constexpr const char* veska_bmi2 = "VESKA_BMI2";
inline constexpr std::array program_variables = {veska_cpu, veska_lanes, veska_batch_lanes, veska_prefetch, veska_bmi2};

}  // namespace velpow
