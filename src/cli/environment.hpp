#pragma once
// Reading the tuning variables: a value, or nullopt when the variable is not
// set. Values are never trimmed; each reader decides what it accepts.

#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/variables.hpp"

namespace velpow {

inline std::optional<std::string_view> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace velpow
