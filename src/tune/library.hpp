#pragma once
// The variants as libvelpow offers them: contexts made with the flags that
// stand for a set of VESKA_ values, so that what is measured is the code
// vel-pow runs under those values. A variant gets a fresh context before
// every slice.

#include <expected>
#include <string>
#include <vector>

#include "tune/advisor.hpp"

namespace velpow::tune {

struct LibraryVariants {
  std::vector<Variant> variants;  // the default one lane first
  bool bmi2_kernels = false;      // the library runs BMI2 kernels on this processor
  std::vector<std::string> notes;
};

// The one-lane kernels in each prefetch mode, with BMI2 where the library
// uses it here, each once (a flag pair that lands on a kernel already listed
// is noted, not measured again), and the two-lane batch.
std::expected<LibraryVariants, std::string> library_variants();

}  // namespace velpow::tune
