#pragma once
// The variants as libvelpow offers them: contexts made with the flags that
// stand for a set of VESKA_ values, so that what is measured is the code
// vel-pow runs under those values. Each variant gets a fresh context before
// every slice; every context's word tables are looked up in the process's
// memory map to tell whether they sat on a huge page.

#include <velpow.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "tune/advisor.hpp"
#include "tune/machine.hpp"

namespace velpow::tune {

struct ContextFree {
  void operator()(velpow_ctx* ctx) const { velpow_ctx_free(ctx); }
};
using Context = std::unique_ptr<velpow_ctx, ContextFree>;

struct Slot;  // a variant's current context and its tally

struct LibraryVariants {
  std::vector<Variant> variants;  // the default one lane first
  bool bmi2_kernels = false;      // the library runs BMI2 kernels on this processor
  std::vector<std::string> notes;
  std::shared_ptr<std::vector<std::shared_ptr<Slot>>> slots;  // one per variant

  // Gives up the current contexts (counting them) and returns every
  // variant's tally; the variants cannot hash afterwards.
  std::vector<HugePageTally> finish();
};

// The one-lane kernels in each prefetch mode, with BMI2 where the library
// uses it here, each once (a flag pair that lands on a kernel already listed
// is noted, not measured again), and the two-lane batch.
std::expected<LibraryVariants, std::string> library_variants();

}  // namespace velpow::tune
