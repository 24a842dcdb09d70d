// vel-pow-tune: measures vel-pow's hashing variants on the machine it runs
// on, through libvelpow, and prints the VESKA_ settings to use.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tune/advisor.hpp"
#include "tune/library.hpp"
#include "tune/machine.hpp"
#include "tune/options.hpp"
#include "tune/report.hpp"

namespace {

using namespace velpow::tune;

constexpr int exit_error = 1;
constexpr int exit_usage = 2;

void say(const std::string& text) { std::fputs(text.c_str(), stderr); }

int usage_error(const std::string& message) {
  say("vel-pow-tune: " + message + "\n" + usage_text());
  return exit_usage;
}

int fail(const std::string& message) {
  say("vel-pow-tune: error: " + message + "\n");
  return exit_error;
}

// A percentage on the terminal while measuring; nothing when standard error
// goes to a file or a pipe.
Progress terminal_progress() {
  if (::isatty(STDERR_FILENO) == 0) return {};
  return [](std::size_t done, std::size_t total) {
    std::fprintf(stderr, "\r\033[Kmeasuring: %3zu%%", done * 100 / total);
    if (done == total) std::fputs("\r\033[K", stderr);
  };
}

int run(const Options& options) {
  say("vel-pow-tune: libvelpow " + std::string(velpow_version_string()) + ", about " +
      std::to_string(options.seconds.count()) + " s of measuring\n");
  auto made = library_variants();
  if (!made) return fail(made.error());
  LibraryVariants& lib = *made;
  say(format_processor(read_processor(), lib.bmi2_kernels));
  for (const std::string& note : lib.notes) say("note: " + note + "\n");

  for (const std::string& name : options.corrupt) {
    const auto found = std::find_if(lib.variants.begin(), lib.variants.end(),
                                    [&](const Variant& v) { return v.name == name; });
    if (found == lib.variants.end()) return usage_error("no variant named \"" + name + "\" to corrupt");
    *found = corrupted(std::move(*found));
  }

  const Assessment assessment = assess(
      lib.variants, options.seconds,
      [](const Plan& plan, std::size_t variants) { return slice_meter(plan.slice, variants); },
      terminal_progress());
  const std::vector<HugePageTally> huge_pages = lib.finish();

  const std::size_t n = lib.variants.size();
  const auto& outcomes = assessment.outcomes;
  std::size_t verified = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (outcomes[i].verified) {
      ++verified;
    } else {
      say("vel-pow-tune: warning: " + lib.variants[i].name + " gives a " + outcomes[i].excluded.value_or("") +
          ": it is neither measured nor recommended\n");
    }
  }
  say("checked: " + std::to_string(verified) + " of " + std::to_string(n) +
      " variants give the known digests of the fork header at nonces 0 and 1\n");
  if (verified == 0) return fail("no variant gives the known digests: nothing to recommend");
  say("measured: " + std::to_string(assessment.plan.rounds) + " rounds, each giving every variant a " +
      std::to_string(static_cast<int>(assessment.plan.slice.count() * 1000 + 0.5)) +
      " ms slice on a fresh context, in a fresh shuffled order; rate = hashes per CPU second of this thread, "
      "median of the rounds\n");

  HugePageTally all_tables{true};
  for (std::size_t i = 0; i < n; ++i) {
    if (outcomes[i].excluded) continue;
    all_tables.known = all_tables.known && huge_pages[i].known;
    all_tables.tables += huge_pages[i].tables;
    all_tables.advised += huge_pages[i].advised;
    all_tables.backed += huge_pages[i].backed;
  }

  const auto verdict = decide(lib.variants, usable_rates(outcomes));
  if (!verdict) {
    say(format_table(lib.variants, outcomes, huge_pages, Verdict{}));
    return fail(verdict.error() + ": nothing to recommend");
  }
  say("\n" + format_table(lib.variants, outcomes, huge_pages, *verdict) + "\n");
  say("spread: scaled median absolute deviation of the rounds; vs default: median of the per-round ratios to "
      "t0_plain (vel-pow with no VESKA_ variable)\n");
  say("word tables on a huge page: " +
      (all_tables.known ? std::to_string(all_tables.backed) + " of " + std::to_string(all_tables.tables) +
                              " contexts of the measured variants (AnonHugePages of their mappings in /proc/self/smaps"
                        : std::string("unknown (/proc/self/smaps cannot be read")) +
      "; transparent huge pages: " + transparent_huge_pages_mode() + ")\n");
  if (all_tables.backed != 0 && all_tables.backed != all_tables.tables) {
    say("note: some tables were on a huge page and others not, which alone can move a slice's rate\n");
  }
  say(format_reasoning(lib.variants, outcomes, *verdict));

  std::string out;
  for (const std::string& line : settings_lines(verdict->settings)) out += line + "\n";
  if (std::fputs(out.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
    return fail("cannot write the settings to standard output");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away is a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const auto options = parse_options(args);
  if (!options) return usage_error(options.error());
  if (options->help) {
    const std::string text = usage_text();
    return std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0 ? exit_error : 0;
  }
  return run(*options);
}
