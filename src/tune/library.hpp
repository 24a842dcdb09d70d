#pragma once
// The variants as libvelpow offers them: contexts made with the flags that
// stand for a set of VESKA_ values, so that what is measured is the code
// vel-pow runs under those values. A variant gets a fresh context per
// worker before every slice.

#include <expected>
#include <string>
#include <vector>

#include "tune/advisor.hpp"

namespace velpow::tune {

// Contexts made with `flags`, one per worker, hashing as a library user does
// (a batch of the context's lane count per call); named by the kernel a
// context runs when `name` is empty.
std::expected<Variant, std::string> context_variant(std::string name, Settings settings, std::uint32_t flags,
                                                    std::size_t workers);

struct LibraryVariants {
  std::vector<Variant> variants;  // the default one lane first
  bool bmi2_kernels = false;      // the library runs BMI2 kernels on this processor
  unsigned default_lanes = 0;     // a context made with flags 0 runs this many lanes
  std::vector<std::string> notes;
};

// The one-lane kernels in each prefetch mode, with BMI2 where the library
// uses it here, each once (a flag pair that lands on a kernel already listed
// is noted, not measured again), and the batch of every width the library
// builds; each with a context for each of `workers` threads.
std::expected<LibraryVariants, std::string> library_variants(std::size_t workers);

}  // namespace velpow::tune
