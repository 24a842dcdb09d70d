#include "tune/program.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/text.hpp"

namespace velpow::tune {

namespace {

constexpr std::string_view seconds_option = "--seconds";

// snprintf into a string; every use here fits the buffer.
template <typename... Args>
std::string printed(const char* format, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

std::string percent(double fraction) { return printed("%.1f%%", 100 * fraction); }

// "variant  VESKA_ settings  hashes/s  spread  vs default", measured
// variants in the verdict's order, excluded ones last.
std::string table(std::span<const Variant> variants, std::span<const Outcome> outcomes,
                  std::span<const std::size_t> ranking) {
  const auto reference = std::ranges::find(ranking, Settings{}, [&](std::size_t i) { return variants[i].settings; });
  int width = 7;
  for (const Variant& v : variants) width = std::max(width, static_cast<int>(v.name.size()));
  const auto row = [&](std::size_t i) {
    const Settings& s = variants[i].settings;
    const std::string settings = s.lanes > 1 ? printed("BATCH_LANES=%u", s.lanes)
                                             : printed("LANES=1 PREFETCH=%u BMI2=%d", pow::prefetch_number(s.prefetch),
                                                       static_cast<int>(s.bmi2));
    return printed("%-*s  %-25s  ", width, variants[i].name.c_str(), settings.c_str());
  };
  std::string text = printed("%-*s  %-25s  hashes/s  spread  vs default\n", width, "variant", "VESKA_ settings");
  for (const std::size_t i : ranking) {
    const RateSummary s = summarise(outcomes[i].rates);
    const auto& rates = outcomes[i].rates;
    const std::string ratio =
        reference == ranking.end() ? "-" : printed("%.3f", 1 + compare(rates, outcomes[*reference].rates).gap);
    text += row(i) + printed("%8.1f  %6s  %10s\n", s.median, percent(s.spread).c_str(), ratio.c_str());
  }
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (std::ranges::find(ranking, i) != ranking.end()) continue;
    text += row(i) + "excluded: " + outcomes[i].excluded.value_or("not measured") + "\n";
  }
  return text;
}

// "prefetch: <chosen> +12.4% against <rival> (noise ±2.0%): VESKA_PREFETCH=3"
std::string reasoning(std::span<const Variant> variants, const char* setting, const Call& call,
                      const std::string& line) {
  const char* chosen = variants[call.chosen].name.c_str();
  if (!call.rival) return printed("%s: nothing measured to hold against %s: %s\n", setting, chosen, line.c_str());
  const Comparison& c = call.versus;
  return printed("%s: %s %+.1f%% against %s (noise ±%s)%s: %s\n", setting, chosen, 100 * c.gap,
                 variants[*call.rival].name.c_str(), percent(c.noise).c_str(), c.tie() ? ", within the noise" : "",
                 line.c_str());
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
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
         "       vel-pow-tune --help | --version\n"
         "\n"
         "Measures vel-pow's hashing variants on this machine (each one-lane kernel,\n"
         "with and without BMI2, and the batch of every lane count), each on every\n"
         "core at once with one pinned thread per core, interleaved in rounds for\n"
         "about N seconds (default " +
         std::to_string(default_seconds.count()) + ", " + std::to_string(min_seconds) + " to " +
         std::to_string(max_seconds) +
         "), after checking each against known digests.\n"
         "\n"
         "Standard error: a table of the rates, the reasoning and the flags for\n"
         "libvelpow contexts.\n"
         "Standard output: only the recommended settings, one VESKA_NAME=value line\n"
         "each (VESKA_LANES, VESKA_BATCH_LANES, VESKA_PREFETCH, VESKA_BMI2, always all\n"
         "four), so that\n"
         "\n"
         "  env $(vel-pow-tune) vel-pow grind ...\n"
         "\n"
         "runs with them. A setting stays at its default unless another value is\n"
         "faster by more than the measurement's noise.\n";
}

Advice advise(std::span<const Variant> variants, const Assessment& assessment, std::size_t workers,
              unsigned library_default_lanes) {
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
  advice.report += printed("checked: %zu of %zu variants give the known digests of the fork header at nonces 0 and 1\n",
                           verified, variants.size());
  if (verified == 0) return advice;
  advice.report += printed(
      "measured: %zu rounds, each giving every variant a %ld ms slice on a fresh context, in a fresh shuffled order; "
      "rate = hashes per CPU second, %s, median of the rounds\n",
      assessment.plan.rounds, std::lround(assessment.plan.slice.count() * 1000),
      workers == 1 ? "one thread"
                   : printed("summed over %zu threads at once, one pinned to each core", workers).c_str());

  const auto verdict = decide(variants, outcomes, library_default_lanes);
  if (!verdict) {
    advice.report += table(variants, outcomes, {});
    advice.settings = std::unexpected(verdict.error() + ": nothing to recommend");
    return advice;
  }
  const auto lines = settings_lines(verdict->settings);
  advice.report += '\n';
  advice.report += table(variants, outcomes, verdict->ranking);
  advice.report +=
      "\nspread: scaled median absolute deviation of the rounds; vs default: median of the per-round "
      "ratios to the default (vel-pow with no VESKA_ variable)\n";
  advice.report += reasoning(variants, "BMI2", verdict->bmi2, lines[3]);
  advice.report += reasoning(variants, "prefetch", verdict->prefetch, lines[2]);
  advice.report += reasoning(variants, "lanes", verdict->lanes, lines[0] + " " + lines[1]);
  advice.report += "recommended (on standard output): " + lines[0] + " " + lines[1] + " " + lines[2] + " " + lines[3] +
                   "\n";
  if (verdict->library) {
    const std::string flag = library_flag(verdict->library_lanes, library_default_lanes);
    advice.report += reasoning(variants, "library", *verdict->library, "flags " + flag);
    advice.report += printed("recommended for libvelpow contexts: velpow_ctx_new(&ctx, %s)%s\n", flag.c_str(),
                             flag == "0" ? printed(", which runs %u lanes here", library_default_lanes).c_str() : "");
  }
  advice.settings = verdict->settings;
  return advice;
}

}  // namespace velpow::tune
