#pragma once
// The prefetch field of libvelpow's context flags and the core's Prefetch:
// the one translation, used by the library to read flags and by programs on
// the library (the tuning advisor) to write them.

#include <velpow.h>

#include <cstdint>
#include <optional>

#include "pow/prefetch.hpp"

namespace velpow::api {

// VELPOW_PREFETCH_NONE .. _NTA follow the modes in their order.
constexpr std::uint32_t prefetch_flag(pow::Prefetch prefetch) {
  return VELPOW_PREFETCH_NONE + pow::prefetch_number(prefetch);
}

// The mode the prefetch field of `flags` asks for; nullopt for a field value
// no mode has (5 to 7).
constexpr std::optional<pow::Prefetch> prefetch_from_flags(std::uint32_t flags) {
  const std::uint32_t field = flags & VELPOW_PREFETCH_MASK;
  if (field == VELPOW_PREFETCH_DEFAULT) return pow::default_prefetch;
  return pow::prefetch_from_number(field - VELPOW_PREFETCH_NONE);
}

static_assert(prefetch_flag(pow::Prefetch::nta) == VELPOW_PREFETCH_NTA);
static_assert(prefetch_from_flags(VELPOW_PREFETCH_T1) == pow::Prefetch::t1);
static_assert(!prefetch_from_flags(VELPOW_PREFETCH_MASK));

}  // namespace velpow::api
