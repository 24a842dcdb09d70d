#pragma once
// The tests read the project's one table of known digests under their own
// namespace.

#include "pow/known_vectors.hpp"

namespace velpow::testing {
using namespace velpow::known;
}  // namespace velpow::testing
