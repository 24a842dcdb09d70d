/*
 * Turns the command-line arguments into an Options, or into the message of the first usage error
 * met. parse_options walks the arguments once from left to right; its two lambdas share the
 * current argument and the loop index, one recognising an option and the other fetching its value.
 * The text after --seconds then passes through parse_seconds, which checks form and range.
 */
#include "tune/options.hpp"

#include <algorithm>
#include <charconv>

namespace velpow::tune {

namespace {

constexpr std::string_view seconds_option = "--seconds";
constexpr std::string_view corrupt_option = "--testing-corrupt";

std::string quoted(std::string_view text) {
  std::string out(1, '"');
  out.append(text);
  out.push_back('"');
  return out;
}

// Plain decimal digits only: no sign, no spaces, no fraction.
std::expected<std::chrono::seconds, std::string> parse_seconds(std::string_view text) {
  const std::string wrong = "--seconds takes a whole number of seconds from " + std::to_string(min_seconds) +
                            " to " + std::to_string(max_seconds) + ", not " + quoted(text);
  // The digits are checked first because from_chars takes a leading minus and stops without
  // complaint at a later stray character. Empty text needs its own test: all_of is true of an
  // empty range.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(wrong);
  }
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow long long, which from_chars reports in ec. The range test then
  // refuses 0 and 3601.
  if (ec != std::errc{} || end != text.data() + text.size() || value < min_seconds || value > max_seconds) {
    return std::unexpected(wrong);
  }
  return std::chrono::seconds(value);
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // "--name value" or "--name=value".
    const auto value_of = [&](std::string_view name) -> std::expected<std::string_view, std::string> {
      // For "--seconds=5" the name is 9 characters long, so the text from position 10, "5", is the
      // value.
      if (arg.size() > name.size() && arg[name.size()] == '=') return arg.substr(name.size() + 1);
      if (i + 1 >= args.size()) return std::unexpected(std::string(name) + " needs a value");
      // Advances the loop's own index, so the value is not read again as an option. It is taken
      // whatever it looks like: "--seconds --help" tries to read "--help" as a number and fails.
      return args[++i];
    };
    const auto names = [&](std::string_view name) {
      // Requiring '=' right after the name keeps "--secondsx" from matching; it ends up as an
      // unknown option.
      return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
    };
    if (arg == "--help" || arg == "-h") {
      // The loop goes on after help, so a bad argument further along still gives an error.
      options.help = true;
    } else if (names(seconds_option)) {
      const auto value = value_of(seconds_option);
      if (!value) return std::unexpected(value.error());
      const auto seconds = parse_seconds(*value);
      if (!seconds) return std::unexpected(seconds.error());
      // A repeated --seconds overwrites the earlier one, while corrupt names add up.
      options.seconds = *seconds;
    } else if (names(corrupt_option)) {
      const auto value = value_of(corrupt_option);
      if (!value) return std::unexpected(value.error());
      options.corrupt.emplace_back(*value);
    } else if (arg.starts_with("-")) {
      return std::unexpected("unknown option " + quoted(arg));
    } else {
      return std::unexpected("unexpected argument " + quoted(arg));
    }
  }
  return options;
}

std::string usage_text() {
  return "usage: vel-pow-tune [--seconds N]\n"
         "\n"
         "Measures vel-pow's hashing variants on this machine (each one-lane kernel,\n"
         "with and without BMI2, and the two-lane batch), interleaved in rounds for\n"
         "about N seconds (default " +
         std::to_string(default_seconds.count()) + ", " + std::to_string(min_seconds) + " to " +
         std::to_string(max_seconds) +
         "), after checking each against known digests.\n"
         "\n"
         "Standard error: the machine, a table of the rates and the reasoning.\n"
         "Standard output: only the recommended settings, one VESKA_NAME=value line\n"
         "each (VESKA_LANES, VESKA_PREFETCH, VESKA_BMI2, always all three), so that\n"
         "\n"
         "  env $(vel-pow-tune) vel-pow grind ...\n"
         "\n"
         "runs with them. A setting stays at its default unless another value is\n"
         "faster by more than the measurement's noise.\n";
}

}  // namespace velpow::tune
