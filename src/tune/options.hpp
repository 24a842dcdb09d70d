#pragma once
// The advisor's command line.

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velpow::tune {

inline constexpr std::chrono::seconds default_seconds{20};
inline constexpr long long min_seconds = 1;
inline constexpr long long max_seconds = 3600;

struct Options {
  std::chrono::seconds seconds = default_seconds;
  bool help = false;
  // Variants whose digests are to be spoiled: how the tests check, through
  // the real program, that a kernel giving wrong digests is never
  // recommended. Not in the usage text.
  std::vector<std::string> corrupt;
};

// The arguments after the program name; an error is a usage error's message.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

std::string usage_text();

}  // namespace velpow::tune
