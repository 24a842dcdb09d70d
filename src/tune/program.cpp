#include "tune/program.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/text.hpp"

namespace velpow::tune {

namespace {

constexpr std::string_view seconds_option = "--seconds";

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string percent(double fraction) { return fixed(100 * fraction, 1) + "%"; }

std::string pad(std::string text, std::size_t width, bool right = false) {
  const std::string fill(width > text.size() ? width - text.size() : 0, ' ');
  return right ? fill + text : text + fill;
}

std::string table_settings(const Settings& s) {
  if (s.lanes == 2) return "LANES=2";
  return "LANES=1 PREFETCH=" + std::to_string(pow::prefetch_number(s.prefetch)) + " BMI2=" + (s.bmi2 ? "1" : "0");
}

// "variant  VESKA_ settings  hashes/s  spread  vs default", measured
// variants in the verdict's order, excluded ones last.
std::string table(std::span<const Variant> variants, std::span<const Outcome> outcomes,
                  std::span<const std::size_t> ranking) {
  const auto reference = std::ranges::find_if(ranking, [&](std::size_t i) { return variants[i].settings == Settings{}; });
  std::size_t name_width = 7;
  for (const Variant& v : variants) name_width = std::max(name_width, v.name.size());
  const auto row = [&](std::size_t i) { return pad(variants[i].name, name_width) + "  " + pad(table_settings(variants[i].settings), 25) + "  "; };
  std::string text = pad("variant", name_width) + "  " + pad("VESKA_ settings", 25) + "  hashes/s  spread  vs default\n";
  for (const std::size_t i : ranking) {
    const RateSummary s = summarise(outcomes[i].rates);
    const std::string ratio = reference == ranking.end() ? "-" : fixed(1 + compare(outcomes[i].rates, outcomes[*reference].rates).gap, 3);
    text += row(i) + pad(fixed(s.median, 1), 8, true) + "  " + pad(percent(s.spread), 6, true) + "  " + pad(ratio, 10, true) + "\n";
  }
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (std::ranges::find(ranking, i) == ranking.end()) text += row(i) + "excluded: " + outcomes[i].excluded.value_or("not measured") + "\n";
  }
  return text;
}

// "prefetch: nta_plain +12.4% against t0_plain (noise ±2.0%): VESKA_PREFETCH=3"
std::string reasoning(std::span<const Variant> variants, const char* setting, const Call& call, const std::string& line) {
  const std::string& chosen = variants[call.chosen].name;
  if (!call.rival) return std::string(setting) + ": nothing measured to hold against " + chosen + ": " + line + "\n";
  const Comparison& c = call.versus;
  return std::string(setting) + ": " + chosen + " " + (c.gap >= 0 ? "+" : "") + percent(c.gap) + " against " + variants[*call.rival].name + " (noise ±" +
         percent(c.noise) + ")" + (c.tie() ? ", within the noise" : "") + ": " + line + "\n";
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == seconds_option || arg.starts_with(std::string(seconds_option) + "=")) {
      std::string_view value = arg.substr(std::min(arg.size(), seconds_option.size() + 1));
      if (arg == seconds_option) {
        if (i + 1 >= args.size()) return std::unexpected(std::string(seconds_option) + " needs a value");
        value = args[++i];
      }
      // Plain decimal digits only: no sign, no spaces, no fraction.
      const auto seconds = value.starts_with('+') ? std::nullopt : text::parse_unsigned(value, max_seconds);
      if (!seconds || *seconds < min_seconds) {
        return std::unexpected("--seconds takes a whole number of seconds from " + std::to_string(min_seconds) +
                               " to " + std::to_string(max_seconds) + ", not " + text::quote_string(value));
      }
      options.seconds = std::chrono::seconds(*seconds);
    } else if (arg.starts_with("-")) {
      return std::unexpected("unknown option " + text::quote_string(arg));
    } else {
      return std::unexpected("unexpected argument " + text::quote_string(arg));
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
         "Standard error: a table of the rates and the reasoning.\n"
         "Standard output: only the recommended settings, one VESKA_NAME=value line\n"
         "each (VESKA_LANES, VESKA_PREFETCH, VESKA_BMI2, always all three), so that\n"
         "\n"
         "  env $(vel-pow-tune) vel-pow grind ...\n"
         "\n"
         "runs with them. A setting stays at its default unless another value is\n"
         "faster by more than the measurement's noise.\n";
}

Advice advise(std::span<const Variant> variants, const Assessment& assessment) {
  const auto& outcomes = assessment.outcomes;
  Advice advice{"", std::unexpected("no variant gives the known digests: nothing to recommend")};
  std::size_t verified = 0;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (outcomes[i].verified) {
      ++verified;
    } else {
      advice.report += "vel-pow-tune: warning: " + variants[i].name + " gives a " + outcomes[i].excluded.value_or("") +
                       ": it is neither measured nor recommended\n";
    }
  }
  advice.report += "checked: " + std::to_string(verified) + " of " + std::to_string(variants.size()) +
                   " variants give the known digests of the fork header at nonces 0 and 1\n";
  if (verified == 0) return advice;
  advice.report += "measured: " + std::to_string(assessment.plan.rounds) + " rounds, each giving every variant a " +
                   std::to_string(std::lround(assessment.plan.slice.count() * 1000)) +
                   " ms slice on a fresh context, in a fresh shuffled order; rate = hashes per CPU second of this "
                   "thread, median of the rounds\n";

  const auto verdict = decide(variants, outcomes);
  if (!verdict) {
    advice.report += table(variants, outcomes, {});
    advice.settings = std::unexpected(verdict.error() + ": nothing to recommend");
    return advice;
  }
  const auto lines = settings_lines(verdict->settings);
  advice.report += '\n';
  advice.report += table(variants, outcomes, verdict->ranking);
  advice.report += "\nspread: scaled median absolute deviation of the rounds; vs default: median of the per-round "
                   "ratios to the default (vel-pow with no VESKA_ variable)\n";
  advice.report += reasoning(variants, "BMI2", verdict->bmi2, lines[2]);
  advice.report += reasoning(variants, "prefetch", verdict->prefetch, lines[1]);
  advice.report += reasoning(variants, "lanes", verdict->lanes, lines[0]);
  advice.report += "recommended (on standard output): " + lines[0] + " " + lines[1] + " " + lines[2] + "\n";
  advice.settings = verdict->settings;
  return advice;
}

}  // namespace velpow::tune
