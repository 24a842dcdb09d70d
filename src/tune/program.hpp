#pragma once
// What vel-pow-tune reads and says: its command line, and the report and
// settings it makes of an assessment.

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tune/advisor.hpp"

namespace velpow::tune {

inline constexpr std::chrono::seconds default_seconds{20};
inline constexpr std::uint64_t min_seconds = 1;
inline constexpr std::uint64_t max_seconds = 3600;

struct Options {
  std::chrono::seconds seconds = default_seconds;
  bool help = false;
  bool version = false;
};

// The arguments after the program name; an error is a usage error's message.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

std::string usage_text();

// The report for standard error (the check of the digests, the table of
// rates, how each setting was decided and the flag for libvelpow contexts)
// and the settings to print, or why there are none. `workers`: the threads
// that ran each variant at once; `library_default_lanes`: a default
// context's lane count (0: no advice for the library).
struct Advice {
  std::string report;
  std::expected<Settings, std::string> settings;
};
Advice advise(std::span<const Variant> variants, const Assessment& assessment, std::size_t workers = 1,
              unsigned library_default_lanes = 0);

}  // namespace velpow::tune
