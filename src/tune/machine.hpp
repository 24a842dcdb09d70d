#pragma once
// What the advisor tells about the machine it measured on: the processor and
// the features that matter to the kernels, and whether the word tables really
// sat on huge pages, read from the process's own memory map. None of this
// changes a recommendation; it explains one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velpow::tune {

struct Processor {
  std::string vendor;      // CPUID vendor string, e.g. "GenuineIntel"
  std::string model_name;  // CPUID brand string, else /proc/cpuinfo's "model name"
  unsigned family = 0;
  unsigned model = 0;
  bool bmi2 = false;
  bool sha = false;
  bool avx = false;      // and the operating system saves its registers
  bool avx2 = false;     // likewise
  bool avx512f = false;  // likewise, with the AVX-512 register state
};

Processor read_processor();

// "model name" of the first processor in a /proc/cpuinfo text, or "".
std::string cpuinfo_model_name(std::string_view cpuinfo);

// One entry of /proc/self/smaps.
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool huge_page_advised = false;  // VmFlags has "hg" (MADV_HUGEPAGE)
  std::uint64_t anon_huge_kb = 0;  // AnonHugePages
};

std::vector<Mapping> parse_smaps(std::string_view text);
std::expected<std::vector<Mapping>, std::string> read_smaps();

struct Range {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

// The huge-page-advised mappings that overlap none of `claimed`: with the
// tables of every live context claimed, those of the one just made.
std::vector<Range> advised_outside(std::span<const Mapping> maps, std::span<const Range> claimed);

// AnonHugePages summed over the mappings that overlap `ranges`.
std::uint64_t huge_kb_within(std::span<const Mapping> maps, std::span<const Range> ranges);

// Of the contexts a variant used: how many there were, how many had their
// tables advised for huge pages, and how many had them on a huge page both
// right after they were made and when they were given up.
struct HugePageTally {
  bool known = false;  // the memory map could be read
  std::size_t tables = 0;
  std::size_t advised = 0;
  std::size_t backed = 0;
};

// "yes" (every table), "no", "3 of 24", "not advised" or "unknown".
std::string huge_page_text(const HugePageTally& tally);

// The kernel's transparent huge page mode ("always", "madvise", "never"),
// or "unavailable" when the kernel does not say.
std::string transparent_huge_pages_mode();

}  // namespace velpow::tune
