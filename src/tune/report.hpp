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

std::string format_processor(const Processor& cpu, bool library_bmi2);

// "variant  VESKA_ settings  hashes/s  spread  vs default  huge page", one
// row per variant, measured ones in the verdict's order, excluded ones last.
std::string format_table(std::span<const Variant> variants, std::span<const Outcome> outcomes,
                         std::span<const HugePageTally> huge_pages, const Verdict& verdict);

// The lines that say how far apart the best two were and why each setting
// was chosen.
std::string format_reasoning(std::span<const Variant> variants, std::span<const Outcome> outcomes,
                             const Verdict& verdict);

std::string percent(double fraction);

}  // namespace velpow::tune
