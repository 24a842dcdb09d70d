/*
 * Puts the machine, the measurements and the verdict into words; the functions return strings and
 * print nothing. Variants, outcomes and huge-page tallies are parallel arrays, and the indexes in
 * the verdict point into them. The decisions arrive ready made in the verdict, so format_reasoning
 * only picks the sentence that fits each one. The small helpers keep numbers, padding and the
 * wording of ties alike in the table and the reasoning.
 */
#include "tune/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velpow::tune {

namespace {

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Widths count bytes, not characters. Text that is already wide enough is returned whole, so a
// long entry shifts its row but is not cut.
std::string pad(std::string text, std::size_t width, bool right = false) {
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return right ? fill + text : text + fill;
}

std::string table_settings(const Settings& s) {
  if (s.lanes == 2) return "LANES=2";
  return "LANES=1 PREFETCH=" + std::to_string(s.prefetch) + " BMI2=" + (s.bmi2 ? "1" : "0");
}

// The default serves as the reference only if it was measured: one that was excluded or has no
// rates gives nullopt, and the ratios become "-".
std::optional<std::size_t> default_index(std::span<const Variant> variants, std::span<const Outcome> outcomes) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (is_default(variants[i]) && !outcomes[i].excluded && !outcomes[i].rates.empty()) return i;
  }
  return std::nullopt;
}

std::string noise_text(const Comparison& c) { return "(noise ±" + percent(c.noise) + ")"; }

// "12.3% ahead of" style distance between the two sides of a comparison.
std::string apart(const Comparison& c) {
  // The sign is dropped, as the caller names both sides: a gap of -0.03 reads "within 3.0%" in a
  // tie and "3.0% apart" otherwise.
  return c.tie() ? "within " + percent(std::fabs(c.gap)) : percent(std::fabs(c.gap)) + " apart";
}

// Where the first side of a comparison stands against the second.
std::string lead(const Comparison& c, const std::string& second) {
  // The tie is tested first, so ahead or behind is claimed only beyond the noise. The first side
  // can have the higher median and still be behind here, because the gap comes from comparing
  // round by round.
  if (c.tie()) return "within " + percent(std::fabs(c.gap)) + " of " + second;
  if (c.gap > 0) return percent(c.gap) + " ahead of " + second;
  return percent(-c.gap) + " behind " + second + " round by round";
}

std::string rate_text(double rate) { return fixed(rate, 1) + "/s"; }

}  // namespace

std::string percent(double fraction) { return fixed(100 * fraction, 1) + "%"; }

std::string format_processor(const Processor& cpu, bool library_bmi2) {
  const auto yes = [](bool b) { return b ? "yes" : "no"; };
  std::string text = "processor: " + (cpu.model_name.empty() ? std::string("unknown model") : cpu.model_name) +
                     " (" + (cpu.vendor.empty() ? std::string("unknown vendor") : cpu.vendor) + ", family " +
                     std::to_string(cpu.family) + ", model " + std::to_string(cpu.model) + ")\n";
  // The processor's BMI2 and the library's use of it are separate facts: a processor can have the
  // extension while the library does not run its BMI2 kernels there.
  text += std::string("features: BMI2 ") + yes(cpu.bmi2) + ", SHA " + yes(cpu.sha) + ", AVX " + yes(cpu.avx) +
          ", AVX2 " + yes(cpu.avx2) + ", AVX-512F " + yes(cpu.avx512f) + "; libvelpow's BMI2 kernels: " +
          (library_bmi2 ? "used" : "not used here") + "\n";
  return text;
}

std::string format_table(std::span<const Variant> variants, std::span<const Outcome> outcomes,
                         std::span<const HugePageTally> huge_pages, const Verdict& verdict) {
  const auto reference = default_index(variants, outcomes);
  std::size_t name_width = 7;
  for (const Variant& v : variants) name_width = std::max(name_width, v.name.size());
  // Exactly the length of "LANES=1 PREFETCH=3 BMI2=1", the one-lane form with a one-digit prefetch
  // number.
  constexpr std::size_t settings_width = 25;
  std::string text = pad("variant", name_width) + "  " + pad("VESKA_ settings", settings_width) + "  " +
                     pad("hashes/s", 8, true) + "  " + pad("spread", 6, true) + "  " + pad("vs default", 10, true) +
                     "  huge page\n";
  const auto row_start = [&](std::size_t i) {
    return pad(variants[i].name, name_width) + "  " + pad(table_settings(variants[i].settings), settings_width) +
           "  ";
  };
  for (const std::size_t i : verdict.ranking) {
    const RateSummary s = summarise(outcomes[i].rates);
    std::string ratio = "-";
    // A gap of -0.02 against the default prints as 0.980.
    if (reference) ratio = fixed(1 + compare(outcomes[i].rates, outcomes[*reference].rates, i, *reference).gap, 3);
    text += row_start(i) + pad(fixed(s.median, 1), 8, true) + "  " + pad(percent(s.spread), 6, true) + "  " +
            pad(ratio, 10, true) + "  " + huge_page_text(huge_pages[i]) + "\n";
  }
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (std::find(verdict.ranking.begin(), verdict.ranking.end(), i) != verdict.ranking.end()) continue;
    text += row_start(i) + "excluded: " + outcomes[i].excluded.value_or("not measured") + "\n";
  }
  return text;
}

std::string format_reasoning(std::span<const Variant> variants, std::span<const Outcome> outcomes,
                             const Verdict& verdict) {
  const auto name = [&](std::size_t i) { return variants[i].name; };
  const auto median = [&](std::size_t i) { return summarise(outcomes[i].rates).median; };
  std::string text;

  // A missing comparison with a ranking that is not empty means a single measured variant. With an
  // empty ranking no line is written.
  if (verdict.best_two) {
    const Comparison& c = *verdict.best_two;
    text += "best two: " + name(c.first) + " " + rate_text(median(c.first)) + " and " + name(c.second) + " " +
            rate_text(median(c.second)) + ", " + apart(c) + " " + noise_text(c) +
            (c.tie() ? ": treat as a tie" : "") + "\n";
  } else if (!verdict.ranking.empty()) {
    text += "best two: only " + name(verdict.ranking.front()) + " was measured\n";
  }

  // Used as an index without a check, so the verdict must name a valid variant even when there is
  // no one-lane comparison.
  const std::size_t chosen = verdict.one_lane;
  const std::string default_note = is_default(variants[chosen]) ? " (the default)" : "";
  if (!verdict.one_lane_call) {
    text += "one lane: only " + name(chosen) + " was measured: keep it" + default_note + "\n";
  } else if (const Comparison& c = *verdict.one_lane_call; c.first != chosen) {
    // The fastest by median lost to a variant nearer the defaults.
    const std::string keep =
        ": keep " + name(chosen) + (default_note.empty() ? " (nearer the default)" : default_note) + "\n";
    // The chosen variant is the second side here, kept either because the two tie or because it
    // won round by round.
    if (c.tie()) {
      text += "one lane: " + name(c.first) + " and " + name(c.second) + " " + apart(c) + " " + noise_text(c) +
              ", treat as a tie" + keep;
    } else {
      // The gap is that of the first side over the second, negative in this branch, so it is
      // negated: -0.031 reads "by 3.1%".
      text += "one lane: " + name(c.first) + " has the higher median, but " + name(c.second) +
              " was faster round by round, by " + percent(-c.gap) + " " + noise_text(c) + keep;
    }
  } else if (is_default(variants[chosen])) {
    text += "one lane: the default " + name(chosen) + " has the highest median, " + lead(c, name(c.second)) + " " +
            noise_text(c) + ": keep it\n";
  } else if (is_default(variants[c.second])) {
    // This sentence has no wording for a tie, so it counts on the verdict leaving the default only
    // for a gap beyond the noise.
    text += "one lane: " + name(chosen) + " beats the default " + name(c.second) + " by " + percent(c.gap) + " " +
            noise_text(c) + ": use it\n";
  } else {
    text += "one lane: " + name(chosen) + " has the highest median, " + lead(c, name(c.second)) + " " +
            noise_text(c) + ", and the default was not measured: use it\n";
  }

  if (!verdict.lanes_call) {
    text += "two lanes: the batch was not measured: keep one lane\n";
  } else {
    const Comparison& c = *verdict.lanes_call;
    const std::string pair = name(c.first) + " and " + name(c.second);
    // The order matters: once the batch has been chosen or the two tie, what remains is a slower
    // batch, whose negative gap is negated for the text.
    if (verdict.two_lanes) {
      text += "two lanes: " + name(c.first) + " beats " + name(c.second) + " by " + percent(c.gap) + " " +
              noise_text(c) + ": use it\n";
    } else if (c.tie()) {
      text += "two lanes: " + pair + " " + apart(c) + " " + noise_text(c) +
              ", treat as a tie: keep one lane (the default)\n";
    } else {
      text += "two lanes: " + name(c.first) + " is " + percent(-c.gap) + " slower than " + name(c.second) + " " +
              noise_text(c) + ": keep one lane\n";
    }
  }

  std::string settings;
  // Each line brings its own leading space, which also separates the first from the colon.
  for (const std::string& line : settings_lines(verdict.settings)) settings += " " + line;
  text += "recommended (on standard output):" + settings + "\n";
  return text;
}

}  // namespace velpow::tune
