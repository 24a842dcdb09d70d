#pragma once
// The advisor's report on standard error: the machine, the table of rates and
// the reasoning behind each recommended setting.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tune/advisor.hpp"
#include "tune/machine.hpp"

namespace velpow::tune {

// Whether a variant's word tables sat on huge pages: read once right after
// its context was made and once after the measuring.
enum class HugePage {
  unknown,      // the memory map could not be read
  not_advised,  // no huge-page-advised mapping appeared for it (a heap table)
  backed,       // both times
  not_backed,   // neither time
  later,        // only after the measuring
  lost,         // only before
};
HugePage huge_page_state(bool map_readable, bool advised, std::uint64_t kb_before, std::uint64_t kb_after);
const char* huge_page_text(HugePage state);

std::string format_processor(const Processor& cpu, bool library_bmi2);

// "variant  VESKA_ settings  hashes/s  spread  vs default  huge page", one
// row per variant, measured ones in the verdict's order, excluded ones last.
std::string format_table(std::span<const Variant> variants, std::span<const Outcome> outcomes,
                         std::span<const HugePage> huge_pages, const Verdict& verdict);

// The lines that say how far apart the best two were and why each setting
// was chosen.
std::string format_reasoning(std::span<const Variant> variants, std::span<const Outcome> outcomes,
                             const Verdict& verdict);

std::string percent(double fraction);

}  // namespace velpow::tune
