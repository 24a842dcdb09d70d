// The variants over libvelpow, and the report.

#include <velpow.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "api/flags.hpp"
#include "tune/advisor.hpp"

namespace velpow::tune {

namespace {

std::expected<std::shared_ptr<velpow_ctx>, std::string> new_context(std::uint32_t flags) {
  velpow_ctx* raw = nullptr;
  if (const int status = velpow_ctx_new(&raw, flags); status != VELPOW_OK) {
    return std::unexpected("cannot make a libvelpow context: " + std::string(velpow_strerror(status)));
  }
  return std::shared_ptr<velpow_ctx>(raw, velpow_ctx_free);
}

// A new context, as a library user hashes on it: one header per call in a
// one-lane context, one batch of its lane count in a wider one.
std::expected<HashFn, std::string> hasher(std::uint32_t flags, const std::string& kernel) {
  auto ctx = new_context(flags);
  if (!ctx) return std::unexpected(ctx.error());
  // Timing one kernel under another's name would crown the wrong one.
  if (const std::string runs = velpow_ctx_kernel(ctx->get()); runs != kernel) {
    return std::unexpected("a new context runs " + runs + ", not " + kernel);
  }
  return [ctx = *ctx](std::uint32_t first, std::span<Digest> out) -> std::expected<void, std::string> {
    const std::vector<pow::Header> headers = probe_headers(first, out.size());
    std::vector<const std::uint8_t*> starts;
    for (const pow::Header& header : headers) starts.push_back(header.data());
    const std::vector<std::size_t> lens(out.size(), pow::header_bytes);
    auto* digests = reinterpret_cast<std::uint8_t*>(out.data());
    if (const int status = velpow_hash_many(ctx.get(), starts.data(), lens.data(), out.size(), digests, nullptr);
        status != VELPOW_OK) {
      const std::string detail = velpow_ctx_error(ctx.get());
      return std::unexpected(velpow_strerror(status) + (detail.empty() ? "" : ": " + detail));
    }
    return {};
  };
}

// snprintf into a string; every use here fits the buffer.
template <typename... Args>
std::string printed(const char* format, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Measured variants in the verdict's order, then the excluded ones.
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
    const std::string ratio = reference == ranking.end()
                                  ? "-"
                                  : printed("%.3f", 1 + compare(outcomes[i].rates, outcomes[*reference].rates).gap);
    text += row(i) + printed("%8.1f  %5.1f%%  %10s\n", s.median, 100 * s.spread, ratio.c_str());
  }
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (std::ranges::find(ranking, i) == ranking.end()) {
      text += row(i) + "excluded: " + outcomes[i].excluded.value_or("not measured") + "\n";
    }
  }
  return text;
}

// "prefetch: <chosen> +12.4% against <rival> (noise ±2.0%): VESKA_PREFETCH=3"
std::string reasoning(std::span<const Variant> variants, const char* setting, const Call& call,
                      const std::string& line) {
  const char* chosen = variants[call.chosen].name.c_str();
  if (!call.rival) return printed("%s: nothing measured to hold against %s: %s\n", setting, chosen, line.c_str());
  const Comparison& c = call.versus;
  return printed("%s: %s %+.1f%% against %s (noise ±%.1f%%)%s: %s\n", setting, chosen, 100 * c.gap,
                 variants[*call.rival].name.c_str(), 100 * c.noise, c.tie() ? ", within the noise" : "", line.c_str());
}

}  // namespace

std::expected<Variant, std::string> context_variant(std::string name, Settings settings, std::uint32_t flags) {
  const auto first = new_context(flags);
  if (!first) return std::unexpected(first.error());
  const std::string kernel = velpow_ctx_kernel(first->get());
  return Variant{name.empty() ? kernel : std::move(name), settings, velpow_ctx_lanes(first->get()),
                 [flags, kernel] { return hasher(flags, kernel); }};
}

std::expected<Library, std::string> library_variants() {
  // The default first, the reference of every ratio; each one-lane kernel
  // under the plainest settings that select it; every batch width the
  // library builds, which the grind runs too.
  std::vector<pow::Prefetch> modes = {pow::default_prefetch};
  std::ranges::remove_copy(pow::prefetch_modes, std::back_inserter(modes), pow::default_prefetch);
  std::vector<Settings> wanted;
  for (const bool bmi2 : {false, true}) {
    for (const pow::Prefetch prefetch : modes) wanted.push_back({1, prefetch, bmi2});
  }
  for (unsigned lanes = 2; lanes <= velpow_max_lanes(); ++lanes) wanted.push_back({lanes});
  Library lib;
  for (const Settings& s : wanted) {
    const std::string name = s.lanes > 1 ? "lanes_" + std::to_string(s.lanes) : "";
    const std::uint32_t kernel = s.lanes > 1 ? 0 : api::prefetch_flag(s.prefetch) | (s.bmi2 ? VELPOW_BMI2 : 0u);
    auto variant = context_variant(name, s, kernel | VELPOW_LANES(s.lanes));
    if (!variant) return std::unexpected(variant.error());
    // Settings that land on a kernel already listed (BMI2 where the library
    // runs none, T1 with BMI2, which has no kernel of its own) are measured once.
    if (std::ranges::find(lib.variants, variant->name, &Variant::name) == lib.variants.end()) {
      lib.variants.push_back(std::move(*variant));
    }
  }
  const auto ctx = new_context(0);
  if (!ctx) return std::unexpected(ctx.error());
  lib.default_lanes = static_cast<unsigned>(velpow_ctx_lanes(ctx->get()));
  return lib;
}

Advice advise(std::span<const Variant> variants, std::chrono::seconds budget, const Meter& meter,
              const Progress& progress, std::size_t workers, unsigned library_default_lanes) {
  std::string report;
  std::vector<Outcome> outcomes(variants.size());
  std::size_t verified = 0;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (auto checked = verify(variants[i]); !checked) {
      outcomes[i].excluded = "wrong digest: " + checked.error();
      report += "vel-pow-tune: warning: " + variants[i].name + " gives a " + *outcomes[i].excluded +
                ": it is neither measured nor recommended\n";
    } else {
      ++verified;
    }
  }
  report += printed("checked: %zu of %zu variants give the known digests of the fork header at nonces 0 and 1\n",
                    verified, variants.size());
  if (verified == 0) return {report, std::unexpected("no variant gives the known digests: nothing to recommend")};
  Plan plan = plan_for(budget, verified);
  plan.rounds = measure(variants, outcomes, plan, meter, progress);
  const std::string threads =
      workers == 1 ? "one thread" : printed("summed over %zu threads at once, one pinned to each core", workers);
  report += printed(
      "measured: %zu rounds, each giving every variant a %ld ms slice on a fresh context, in a fresh shuffled order; "
      "rate = hashes per CPU second, %s, median of the rounds\n",
      plan.rounds, std::lround(plan.slice.count() * 1000), threads.c_str());
  auto verdict = decide(variants, outcomes, library_default_lanes);
  if (!verdict) {
    return {report + table(variants, outcomes, {}), std::unexpected(verdict.error() + ": nothing to recommend")};
  }
  const auto lines = settings_lines(verdict->settings);
  const std::string lanes = lines[0] + " " + lines[1];
  report += '\n';
  report += table(variants, outcomes, verdict->ranking) +
            "\nspread: scaled median absolute deviation of the rounds; vs default: median of the per-round ratios to "
            "the default (vel-pow with no VESKA_ variable)\n" +
            reasoning(variants, "BMI2", verdict->bmi2, lines[3]) +
            reasoning(variants, "prefetch", verdict->prefetch, lines[2]) +
            reasoning(variants, "lanes", verdict->lanes, lanes) + "recommended (on standard output): " + lanes + " " +
            lines[2] + " " + lines[3] + "\n";
  if (verdict->library) {
    const unsigned width = variants[verdict->library->chosen].settings.lanes;
    const std::string flag = width == library_default_lanes ? "0" : printed("VELPOW_LANES(%u)", width);
    const std::string own = flag == "0" ? printed(", which runs %u lanes here", width) : "";
    report += reasoning(variants, "library", *verdict->library, "flags " + flag) +
              printed("recommended for libvelpow contexts: velpow_ctx_new(&ctx, %s)%s\n", flag.c_str(), own.c_str());
  }
  return {report, std::move(verdict)};
}

}  // namespace velpow::tune
