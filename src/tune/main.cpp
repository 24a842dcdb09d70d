// vel-pow-tune: measures vel-pow's hashing variants on this machine and
// prints the VESKA_ settings to use.

#include <velpow.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "tune/program.hpp"

namespace {

using namespace velpow;
using namespace velpow::tune;

// 1 is a failure while running, 2 a command line that could not be understood.
constexpr int exit_error = 1;
constexpr int exit_usage = 2;
constexpr std::uint64_t default_seconds = 20;

const std::string usage =
    "usage: vel-pow-tune [--seconds N]\n"
    "       vel-pow-tune --help | --version\n"
    "\n"
    "Measures vel-pow's hashing variants on every core for about N seconds\n"
    "(default " + std::to_string(default_seconds) + ", 1 to " + std::to_string(max_seconds) +
    ") and prints the VESKA_ settings to use on standard output, one\n"
    "VESKA_NAME=value line each, so that env $(vel-pow-tune) vel-pow grind ...\n"
    "runs with them; the table and the reasoning go to standard error.\n"
    "A setting stays at its default unless another value is faster by more\n"
    "than the noise. See vel-pow-tune(1).\n";

struct Options {
  std::uint64_t seconds = default_seconds;
  bool help = false, version = false;
};

// Reads every argument before anything is acted on, so a bad one is an error even after --help,
// and the last --seconds wins.
std::expected<Options, std::string> parse_options(std::span<char*> args) {
  Options options;
  for (auto arg = args.begin(); arg != args.end(); ++arg) {
    const std::string_view text = *arg;
    if (text == "--help" || text == "-h") {
      options.help = true;
    } else if (text == "--version") {
      options.version = true;
    } else if (text == "--seconds" || text.starts_with("--seconds=")) {
      // Only the two-word form steps on to the next argument. `text` still holds the option itself
      // afterwards, so the line below can tell the forms apart; 10 is the length of "--seconds=".
      if (text == "--seconds" && ++arg == args.end()) return std::unexpected("--seconds needs a value");
      const auto seconds = parse_seconds(text == "--seconds" ? *arg : text.substr(10));
      if (!seconds) return std::unexpected(seconds.error());
      options.seconds = *seconds;
    } else {
      return std::unexpected((text.starts_with("-") ? "unknown option " : "unexpected argument ") +
                             text::quote_string(text));
    }
  }
  return options;
}

// Returns the exit status, so that callers can report and leave in one statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "vel-pow-tune: error: %s\n", message.c_str());
  return exit_error;
}

// Flushes at once because stdout is buffered: a full disk or closed pipe may show up only when the
// bytes are written out.
bool print(const std::string& text) { return std::fputs(text.c_str(), stdout) != EOF && std::fflush(stdout) == 0; }

// Everything but the final settings goes to stderr, since a shell substitutes stdout straight into
// env's arguments.
int run(std::chrono::seconds seconds) {
  std::fprintf(stderr, "vel-pow-tune: libvelpow %s, about %lld s of measuring\n", velpow_version_string(),
               static_cast<long long>(seconds.count()));
  const std::vector<int> cpus = usable_cpus();
  if (cpus.empty()) return fail("cannot read the CPUs this process may run on");
  const auto lib = library_variants();
  if (!lib) return fail(lib.error());
  const bool bmi2 = std::ranges::any_of(lib->variants, [](const Variant& v) { return v.settings.bmi2; });
  std::fprintf(stderr, "libvelpow's BMI2 kernels: %s\n", bmi2 ? "used" : "not used here");
  const Pass pass = run_pass(lib->variants, seconds, slice_meter(cpus), terminal_progress(), lib->default_lanes);
  // Printed before the verdict is checked, so that a pass without a decision still shows what was
  // measured.
  std::fputs(report(lib->variants, pass, cpus.size()).c_str(), stderr);
  if (!pass.verdict) return fail(pass.verdict.error());
  // Nothing reaches stdout until a verdict exists, so an earlier failure leaves it empty.
  std::string out;
  for (const std::string& line : settings_lines(pass.verdict->settings)) out += line + "\n";
  return print(out) ? 0 : fail("cannot write the settings to standard output");
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away is a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // setvbuf has to come before any other use of the stream.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // argc may be 0, and skipping a program name that is not there would run past the empty span.
  const auto options = parse_options(std::span(argv, static_cast<std::size_t>(argc)).subspan(argc > 0 ? 1 : 0));
  if (!options) {
    std::fprintf(stderr, "vel-pow-tune: %s\n%s", options.error().c_str(), usage.c_str());
    return exit_usage;
  }
  if (options->help || options->version) {
    // The first version is fixed when this program is built, the second is asked of the library it
    // runs with.
    const std::string version = std::string("vel-pow-tune (vel-pow) ") + VELPOW_PROJECT_VERSION + "\nlibvelpow " +
                                velpow_version_string() + "\n";
    // Help that was asked for goes to stdout and succeeds; after a usage error the same text goes
    // to stderr.
    return print(options->help ? usage : version) ? 0 : exit_error;
  }
  return run(std::chrono::seconds(options->seconds));
}
