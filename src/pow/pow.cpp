/*
 * Decides whether a digest meets its target.
 */
#include "pow/pow.hpp"

#include <algorithm>

namespace velpow::pow {

bool below_target(const Digest& digest, const Digest& target) {
  // The first differing byte decides; equal arrays give false.
  return std::lexicographical_compare(digest.begin(), digest.end(), target.begin(), target.end());
}

}  // namespace velpow::pow
