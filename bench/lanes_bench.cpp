// Lane counts with every core busy with the same work, as a controller runs
// one grind per core and a node one verifier per core: each candidate runs on
// every core at once (one pinned thread per core, or one pinned vel-pow
// grind process per core) and the rates of the cores are summed. Candidates:
// the independent reference kernel at each lane count, libvelpow's
// velpow_hash_many with default flags and with each explicit lane count, and
// vel-pow grind at each lane setting. The advisor's pass runs them: every
// candidate checked against the known digests first, then measured in
// interleaved rounds (a fresh shuffle each round) for about the seconds
// given; every rate is set against the best reference round by round, so
// that the machine's load, which moves all of a round alike, cancels.
//
//   velpow-lanes-bench [--seconds N] [--cores N] [VESKA_NAME=value ...]
//
// --seconds as vel-pow-tune takes it (default 240); --cores takes the first
// N CPUs this process may run on (default: all); VESKA_ assignments add one
// more grind, with those settings (the advisor's output, for instance).
// Rates are hashes per CPU second of each hashing thread, so that time the
// machine gives to other work does not count.

#include <poll.h>
#include <velpow.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pow/sandglass.hpp"
#include "base/text.hpp"
#include "reference.hpp"
#include "spawn.hpp"
#include "tune/program.hpp"

namespace {

using namespace velpow;
using namespace velpow::tune;

// A grind's first HASHRATE line comes after start-up and the first faults of
// its scratch; only this many lines after it are counted.
constexpr int grind_reports = 2;

// The reference kernel at `lanes`, on a scratch of its own.
Variant reference_variant(std::size_t lanes) {
  auto make = [lanes]() -> std::expected<HashFn, std::string> {
    auto scratch = std::make_shared<std::vector<std::uint32_t>>(lanes * pow::table_words);
    return [scratch, lanes](std::uint32_t first, std::span<Digest> out) -> std::expected<void, std::string> {
      const auto headers = probe_headers(first, lanes);
      const std::vector<std::span<const std::uint8_t>> messages(headers.begin(), headers.end());
      if (!bench::reference_hash(messages, *scratch, out)) return std::unexpected("no such reference");
      return {};
    };
  };
  return {"reference_" + std::to_string(lanes), {static_cast<unsigned>(lanes), pow::default_prefetch, false}, lanes,
          std::move(make)};
}

// ---- vel-pow grind, one process per core --------------------------------

using Env = std::vector<std::string>;  // VESKA_NAME=value

std::expected<bench::Spawned, std::string> spawn_grind(const Env& settings, std::optional<int> cpu,
                                                       std::uint32_t start, std::uint64_t end,
                                                       const std::string& target, bool read_stdout) {
  Env env = settings;
  if (cpu) env.push_back("VESKA_CPU=" + std::to_string(*cpu));
  std::vector<std::string> args = {"grind", to_hex(probe_headers(start, 1).front()), target, std::to_string(start),
                                   std::to_string(end), "1"};
  if (read_stdout) args.push_back("true");  // continuous
  try {
    return bench::Spawned(VEL_POW_BINARY, args, env, false,
                          read_stdout ? bench::Reads::output : bench::Reads::errors);
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

// Complete lines read from the children; an empty optional at the end of a
// child's output. Waits at most `timeout`.
std::vector<std::pair<std::size_t, std::optional<std::string>>> read_lines(std::vector<bench::Spawned>& children,
                                                                           Seconds timeout) {
  std::vector<pollfd> fds;
  for (const bench::Spawned& c : children) fds.push_back({c.fd(), POLLIN, 0});
  std::vector<std::pair<std::size_t, std::optional<std::string>>> lines;
  if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count() * 1000)) <= 0) return lines;
  for (std::size_t k = 0; k < children.size(); ++k) {
    if ((fds[k].revents & (POLLIN | POLLHUP)) == 0) continue;
    auto got = children[k].read_available();
    if (!got) {
      lines.emplace_back(k, std::nullopt);
      continue;
    }
    for (std::string& line : *got) lines.emplace_back(k, std::move(line));
  }
  return lines;
}

// The CPU time of a process's main thread, which is the one that hashes.
double main_thread_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double nanoseconds = 0;
  in >> nanoseconds;
  return nanoseconds * 1e-9;
}

// Digests as vel-pow grind prints them: a continuous grind over exactly the
// nonces wanted, with a target every digest but all-ones meets.
HashFn grind_hash(Env settings) {
  return [settings](std::uint32_t first, std::span<Digest> out) -> std::expected<void, std::string> {
    auto child = spawn_grind(settings, std::nullopt, first, std::uint64_t{first} + out.size(), std::string(64, 'f'),
                             true);
    if (!child) return std::unexpected(child.error());
    std::vector<bench::Spawned> children;
    children.push_back(std::move(*child));
    std::size_t got = 0;
    for (bool open = true; open;) {
      for (auto& [k, line] : read_lines(children, Seconds(60))) {
        if (!line) {
          open = false;
          break;
        }
        unsigned long nonce = 0;
        char hex[65] = {};
        if (std::sscanf(line->c_str(), "SOLVED %lu %64s", &nonce, hex) != 2) continue;
        const auto bytes = decode_hex(hex);
        if (!bytes || bytes->size() != 32 || nonce < first || nonce - first >= out.size()) {
          children[0].kill();
          return std::unexpected("unexpected line: " + *line);
        }
        std::copy(bytes->begin(), bytes->end(), out[nonce - first].begin());
        ++got;
      }
    }
    children[0].kill();
    if (got != out.size()) return std::unexpected("vel-pow grind printed " + std::to_string(got) + " solutions");
    return {};
  };
}

// One pinned grind per CPU over a range it cannot finish, with a target it
// never meets; each process's rate is its HASHRATE counts after the first,
// over the CPU time its hashing thread took for them.
std::expected<double, std::string> grind_slice(const Env& settings, const std::vector<int>& cpus) {
  std::vector<bench::Spawned> children;
  const auto stop_all = [&] {
    for (bench::Spawned& c : children) c.kill();
  };
  for (std::size_t k = 0; k < cpus.size(); ++k) {
    auto child = spawn_grind(settings, cpus[k], static_cast<std::uint32_t>(k << 28), std::uint64_t{1} << 32,
                             std::string(64, '0'), false);
    if (!child) {
      stop_all();
      return std::unexpected(child.error());
    }
    children.push_back(std::move(*child));
  }
  struct Count {
    double cpu_start = 0;  // read at the first report: what came before is start-up
    double cpu_end = 0;
    std::uint64_t hashes = 0;
    int reports = 0;
  };
  std::vector<Count> counts(children.size());
  const auto counted = [](const Count& c) { return c.reports > grind_reports; };
  while (!std::ranges::all_of(counts, counted)) {
    for (auto& [k, line] : read_lines(children, Seconds(30))) {
      if (!line) {
        stop_all();
        return std::unexpected("vel-pow grind ended early");
      }
      std::uint64_t count = 0;
      const std::string_view text(*line);
      if (!text.starts_with("HASHRATE ")) continue;
      std::from_chars(text.data() + 9, text.data() + text.size(), count);
      Count& c = counts[k];
      const double cpu = main_thread_cpu_seconds(children[k].pid());
      if (c.reports++ == 0) {
        c.cpu_start = cpu;
      } else if (c.reports <= grind_reports + 1) {
        c.hashes += count;
        c.cpu_end = cpu;
      }
    }
  }
  stop_all();
  std::vector<CoreCount> cores;
  for (const Count& c : counts) cores.push_back({c.hashes, c.cpu_end - c.cpu_start});
  const auto rate = summed_rate(cores);
  if (!rate) return std::unexpected("no HASHRATE count after the first");
  return *rate;
}

std::string joined(const Env& env) {
  std::string text;
  for (const auto& e : env) text += (text.empty() ? "" : " ") + e;
  return text;
}

struct Options {
  std::size_t cores = 0;
  std::uint64_t seconds = 240;
  Env advised;
};

std::expected<Options, std::string> parse(std::span<char*> args) {
  Options o;
  for (auto arg = args.begin(); arg != args.end(); ++arg) {
    const std::string_view text = *arg;
    if (text == "--seconds" || text == "--cores") {
      if (++arg == args.end()) return std::unexpected(std::string(text) + " needs a value");
      if (text == "--seconds") {
        const auto seconds = parse_seconds(*arg);
        if (!seconds) return std::unexpected(seconds.error());
        o.seconds = *seconds;
      } else {
        const auto cores = text::parse_unsigned(*arg);
        if (!cores || *cores == 0) {
          return std::unexpected("--cores takes a count of CPUs, not " + text::quote_string(*arg));
        }
        o.cores = *cores;
      }
    } else if (text.starts_with("VESKA_") && text.find('=') != std::string_view::npos) {
      o.advised.emplace_back(text);
    } else {
      return std::unexpected("unexpected argument " + std::string(text));
    }
  }
  return o;
}

int run(const Options& options) {
  std::vector<int> cpus = usable_cpus();
  if (options.cores > 0 && options.cores < cpus.size()) cpus.resize(options.cores);
  const std::size_t workers = cpus.size();

  std::vector<Variant> variants;
  std::map<std::string, Env> grinds;
  for (const std::size_t lanes : bench::reference_lanes) variants.push_back(reference_variant(lanes));
  const auto add_library = [&](std::string name, unsigned lanes, std::uint32_t flags) {
    auto v = context_variant(std::move(name), {lanes, pow::default_prefetch, false}, flags);
    if (!v) {
      std::fprintf(stderr, "velpow-lanes-bench: %s\n", v.error().c_str());
      return false;
    }
    variants.push_back(std::move(*v));
    return true;
  };
  if (!add_library("library_default", 0, 0)) return 1;
  for (unsigned lanes = 1; lanes <= velpow_max_lanes(); ++lanes) {
    if (!add_library("library_" + std::to_string(lanes), lanes, VELPOW_LANES(lanes))) return 1;
  }
  grinds["grind_1"] = {"VESKA_LANES=1"};
  grinds["grind_2"] = {"VESKA_LANES=2"};
  for (unsigned lanes = 3; lanes <= velpow_max_lanes(); ++lanes) {
    grinds["grind_" + std::to_string(lanes)] = {"VESKA_BATCH_LANES=" + std::to_string(lanes)};
  }
  if (!options.advised.empty()) grinds["grind_advised"] = options.advised;
  // Both known nonces in one grind.
  for (const auto& [name, env] : grinds) {
    const HashFn hash = grind_hash(env);
    variants.push_back({name, {}, 2, [hash]() -> std::expected<HashFn, std::string> { return hash; }});
  }

  const Meter threads = slice_meter(cpus);
  const Meter meter = [&](const Variant& v, Seconds slice) {
    const auto grind = grinds.find(v.name);
    return grind == grinds.end() ? threads(v, slice) : grind_slice(grind->second, cpus);
  };
  std::fprintf(stderr, "velpow-lanes-bench: %zu candidates, each on %zu core(s) at once, about %llu s\n",
               variants.size(), workers, static_cast<unsigned long long>(options.seconds));
  // Only the measuring is wanted here: the advisor's decision is left unread.
  const Pass pass = run_pass(variants, Seconds(static_cast<double>(options.seconds)), meter, terminal_progress());
  const std::vector<Outcome>& outcomes = pass.outcomes;

  // The best reference by its rounds, each against the one-lane reference
  // of the same round.
  std::optional<std::size_t> best_reference;
  const auto gain = [&](std::size_t i) { return compare(outcomes[i].rates, outcomes[0].rates).gap; };
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (!outcomes[i].measured()) {
      std::printf("%-16s excluded: %s\n", variants[i].name.c_str(), outcomes[i].excluded.value_or("").c_str());
    } else if (variants[i].name.starts_with("reference_") && (!best_reference || gain(i) > gain(*best_reference))) {
      best_reference = i;
    }
  }
  if (!best_reference) return 1;
  std::printf("%zu core(s) at once, rates summed; %zu rounds; ratio: median of the per-round ratios to %s\n", workers,
              pass.rounds, variants[*best_reference].name.c_str());
  std::printf("%-16s %10s %8s %8s %8s  %s\n", "candidate", "hashes/s", "spread", "ratio", "noise", "settings");
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (!outcomes[i].measured()) continue;
    const RateSummary s = summarise(outcomes[i].rates);
    const Comparison c = compare(outcomes[i].rates, outcomes[*best_reference].rates);
    const auto grind = grinds.find(variants[i].name);
    std::string detail = grind != grinds.end() ? joined(grind->second) : "";
    if (variants[i].name.starts_with("library_")) detail = std::to_string(variants[i].hashes_per_call) + " lanes";
    std::printf("%-16s %10.1f %7.1f%% %8.3f %7.1f%%  %s\n", variants[i].name.c_str(), s.median, 100 * s.spread,
                1 + c.gap, 100 * c.noise, detail.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(std::span(argv, static_cast<std::size_t>(argc)).subspan(argc > 0 ? 1 : 0));
  if (!options) {
    std::fprintf(stderr,
                 "velpow-lanes-bench: %s\n"
                 "usage: velpow-lanes-bench [--seconds N] [--cores N] [VESKA_NAME=value ...]\n",
                 options.error().c_str());
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  return run(*options);
}
