#pragma once
// The variants as libvelpow offers them: one context per variant, made with
// the flags that stand for a set of VESKA_ values, so that what is measured
// is the code vel-pow runs under those values.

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

struct LibraryVariants {
  std::vector<Variant> variants;  // the default one lane first; hash through `contexts`
  // Per variant: the huge-page-advised mappings that appeared when its context
  // was made (its word tables); empty when the tables were not advised.
  std::vector<std::vector<Range>> tables;
  bool memory_map_readable = false;
  bool bmi2_kernels = false;  // the library runs BMI2 kernels on this processor
  std::vector<std::string> notes;
  std::vector<Context> contexts;
};

// The one-lane kernels in each prefetch mode, with BMI2 where the library
// uses it here, each once (a flag pair that lands on a kernel already listed
// is noted, not measured again), and the two-lane batch.
std::expected<LibraryVariants, std::string> library_variants();

}  // namespace velpow::tune
