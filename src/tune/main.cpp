// vel-pow-tune: measures vel-pow's hashing variants on the machine it runs
// on, through libvelpow, and prints the VESKA_ settings to use.

#include <unistd.h>
#include <velpow.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tune/library.hpp"
#include "tune/program.hpp"

namespace {

using namespace velpow::tune;

constexpr int exit_error = 1;
constexpr int exit_usage = 2;

void say(const std::string& text) { std::fputs(text.c_str(), stderr); }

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

bool print(const std::string& text) { return std::fputs(text.c_str(), stdout) != EOF && std::fflush(stdout) == 0; }

int run(const Options& options) {
  say("vel-pow-tune: libvelpow " + std::string(velpow_version_string()) + ", about " +
      std::to_string(options.seconds.count()) + " s of measuring\n");
  // Every core at once, as a controller runs one grind per core: a lane
  // count that wins on an idle machine can lose when the caches and memory
  // are shared.
  const std::vector<int> cpus = usable_cpus();
  if (cpus.empty()) return fail("cannot read the CPUs this process may run on");
  const auto lib = library_variants(cpus.size());
  if (!lib) return fail(lib.error());
  say(std::string("libvelpow's BMI2 kernels: ") + (lib->bmi2_kernels ? "used" : "not used here") + "\n");
  for (const std::string& note : lib->notes) say("note: " + note + "\n");

  const Assessment assessment = assess(lib->variants, options.seconds, slice_meter(cpus), terminal_progress());
  const Advice advice = advise(lib->variants, assessment, cpus.size(), lib->default_lanes);
  say(advice.report);
  if (!advice.settings) return fail(advice.settings.error());
  std::string out;
  for (const std::string& line : settings_lines(*advice.settings)) out += line + "\n";
  return print(out) ? 0 : fail("cannot write the settings to standard output");
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away is a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const auto options = parse_options(args);
  if (!options) {
    say("vel-pow-tune: " + options.error() + "\n" + usage_text());
    return exit_usage;
  }
  if (options->help) return print(usage_text()) ? 0 : exit_error;
  if (options->version) {
    return print(std::string("vel-pow-tune (vel-pow) ") + VELPOW_PROJECT_VERSION + "\nlibvelpow " +
                 velpow_version_string() + "\n")
               ? 0
               : exit_error;
  }
  return run(*options);
}
