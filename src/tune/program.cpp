// The variants over libvelpow, the report and the front's small parts.

#include "tune/program.hpp"

#include <unistd.h>
#include <velpow.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "api/flags.hpp"
#include "base/text.hpp"

namespace velpow::tune {

namespace {

// Hands the raw context to a shared_ptr whose deleter is velpow_ctx_free, so it is freed with its
// last owner. Shared ownership also lets a lambda that captures the context be copied.
std::expected<std::shared_ptr<velpow_ctx>, std::string> new_context(std::uint32_t flags) {
  velpow_ctx* raw = nullptr;
  if (const int status = velpow_ctx_new(&raw, flags); status != VELPOW_OK) {
    return std::unexpected("cannot make a libvelpow context: " + std::string(velpow_strerror(status)));
  }
  return std::shared_ptr<velpow_ctx>(raw, velpow_ctx_free);
}

// A new context, as a library user hashes on it: one header per call in a
// one-lane context, one batch of its lane count in a wider one.
std::expected<HashFn, std::string> hasher(std::uint32_t flags) {
  // The context is made here and not inside the lambda, so a failure to make it is reported before
  // any hashing, and calls to the returned function reuse the same context.
  auto ctx = new_context(flags);
  if (!ctx) return std::unexpected(ctx.error());
  return [ctx = *ctx](std::uint32_t first, std::span<Digest> out) -> std::expected<void, std::string> {
    const std::vector<pow::Header> headers = probe_headers(first, out.size());
    std::vector<const std::uint8_t*> starts;
    for (const pow::Header& header : headers) starts.push_back(header.data());
    const std::vector<std::size_t> lens(out.size(), pow::header_bytes);
    // The library writes the digests end to end as bytes, so this view needs Digest to be exactly
    // the digest's bytes, without padding.
    auto* digests = reinterpret_cast<std::uint8_t*>(out.data());
    // The count of completed headers is not asked for, since a failure gives up the whole batch.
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
  // Text beyond 511 characters would be cut short, so a longer format needs a larger buffer.
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Measured variants in the verdict's order, then the excluded ones.
std::string table(std::span<const Variant> variants, std::span<const Outcome> outcomes,
                  std::span<const std::size_t> ranking) {
  // Looks through the ranking for the variant with default Settings. The iterator points into the
  // ranking, so dereferencing it gives an index into variants and outcomes. When the default was
  // not ranked, the ratio column shows "-".
  const auto reference = std::ranges::find(ranking, Settings{}, [&](std::size_t i) { return variants[i].settings; });
  // Starts at 7, the length of the heading "variant". It is an int because printf's "*" width
  // takes one.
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
    // The gap is a relative difference, so adding 1 makes it a ratio: a gap of 0.124 prints as
    // 1.124.
    const std::string ratio = reference == ranking.end()
                                  ? "-"
                                  : printed("%.3f", 1 + compare(outcomes[i].rates, outcomes[*reference].rates).gap);
    text += row(i) + printed("%8.1f  %5.1f%%  %10s\n", s.median, 100 * s.spread, ratio.c_str());
  }
  for (std::size_t i = 0; i < variants.size(); ++i) {
    // Whatever the ranking lacks still gets a row, with its reason or, if none was recorded, "not
    // measured".
    if (std::ranges::find(ranking, i) == ranking.end()) {
      text += row(i) + "excluded: " + outcomes[i].excluded.value_or("not measured") + "\n";
    }
  }
  return text;
}

// "prefetch: <leader> +12.4% against <rival> (noise ±2.0%): VESKA_PREFETCH=3",
// the candidates named by `name`.
template <typename Name>
std::string reasoning(const char* setting, const Call& call, Name name, const std::string& line) {
  const std::string leader = name(call.leader);
  // Without a rival there is no comparison to quote, so versus is left unread.
  if (!call.rival) {
    return printed("%s: nothing measured to hold against %s: %s\n", setting, leader.c_str(), line.c_str());
  }
  const Comparison& c = call.versus;
  // Gap and noise are fractions: 0.124 prints as +12.4%. The rival's name is a temporary that
  // lives until the whole call ends, long enough for its c_str().
  return printed("%s: %s %+.1f%% against %s (noise ±%.1f%%)%s: %s\n", setting, leader.c_str(), 100 * c.gap,
                 name(*call.rival).c_str(), 100 * c.noise, c.tie() ? ", within the noise" : "", line.c_str());
}

}  // namespace

std::expected<Variant, std::string> context_variant(std::string name, Settings settings, std::uint32_t flags) {
  // This context serves only to read the kernel's name and the lane count and is freed on return.
  // The variant keeps just the flags, so each call of its function makes a fresh context.
  const auto first = new_context(flags);
  if (!first) return std::unexpected(first.error());
  const std::string kernel = velpow_ctx_kernel(first->get());
  return Variant{name.empty() ? kernel : std::move(name), settings, velpow_ctx_lanes(first->get()),
                 [flags] { return hasher(flags); }};
}

std::expected<Library, std::string> library_variants() {
  // The default first, the reference of every ratio; each one-lane kernel
  // under the plainest settings that select it; every batch width the
  // library builds, which the grind runs too.
  std::vector<pow::Prefetch> modes = {pow::default_prefetch};
  // Copies the other modes without the default, which already stands first, so no mode is listed
  // twice.
  std::ranges::remove_copy(pow::prefetch_modes, std::back_inserter(modes), pow::default_prefetch);
  std::vector<Settings> wanted;
  // BMI2 off comes first, so a kernel reached both with and without it is listed under the
  // settings without it.
  for (const bool bmi2 : {false, true}) {
    for (const pow::Prefetch prefetch : modes) wanted.push_back({1, prefetch, bmi2});
  }
  for (unsigned lanes = 2; lanes <= velpow_max_lanes(); ++lanes) wanted.push_back({lanes});
  Library lib;
  for (const Settings& s : wanted) {
    // An empty name makes context_variant use the kernel's name, which the duplicate test below
    // compares. Batches are named by width, such as lanes_2, so that each width stays a variant of
    // its own.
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
  // The width is read from a context made with flags 0 instead of being written down here, so it
  // follows the library.
  lib.default_lanes = static_cast<unsigned>(velpow_ctx_lanes(ctx->get()));
  return lib;
}

std::string report(std::span<const Variant> variants, const Pass& pass, std::size_t workers) {
  std::string text;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    // The reason is recognised by its opening words, so the text that sets it must keep beginning
    // with "wrong digest". Variants excluded for other reasons appear only in the table.
    if (const auto& why = pass.outcomes[i].excluded; why && why->starts_with("wrong digest")) {
      text += "vel-pow-tune: warning: " + variants[i].name + " gives a " + *why +
              ": it is neither measured nor recommended\n";
    }
  }
  text += printed("checked: %zu of %zu variants give the known digests of the fork header at nonces 0 and 1\n",
                  pass.verified, variants.size());
  if (pass.verified == 0) return text;
  const std::string threads =
      workers == 1 ? "one thread" : printed("summed over %zu threads at once, one pinned to each core", workers);
  // The slice's count is in seconds, so 0.25 prints as 250 ms; lround returns the long that %ld
  // expects.
  text += printed(
      "measured: %zu rounds, each giving every variant a %ld ms slice on a fresh context, in a fresh shuffled order; "
      "rate = hashes per CPU second, %s, median of the rounds\n",
      pass.rounds, std::lround(pass.plan.slice.count() * 1000), threads.c_str());
  // With an empty ranking the table lists every variant as excluded or not measured.
  if (!pass.verdict) return text + table(variants, pass.outcomes, {});
  const Verdict& verdict = *pass.verdict;
  // The report relies on the order of these lines: the first two together state the lanes, the
  // third the prefetch and the fourth BMI2.
  const auto lines = settings_lines(verdict.settings);
  const std::string lanes = lines[0] + " " + lines[1];
  const auto variant = [&](std::size_t i) { return variants[i].name; };
  // BMI2 is decided before the prefetch hint: its candidates stand for on and off.
  const auto bmi2 = [&](std::size_t i) { return std::string(variants[i].settings.bmi2 ? "on" : "off"); };
  text += '\n';
  text += table(variants, pass.outcomes, verdict.ranking) +
          "\nspread: scaled median absolute deviation of the rounds; vs default: median of the per-round ratios to "
          "the default (vel-pow with no VESKA_ variable)\n" +
          reasoning("BMI2", verdict.bmi2, bmi2, lines[3]) + reasoning("prefetch", verdict.prefetch, variant, lines[2]) +
          reasoning("lanes", verdict.lanes, variant, lanes) + "recommended (on standard output): " + lanes + " " +
          lines[2] + " " + lines[3] + "\n";
  if (verdict.library) {
    const unsigned width = variants[verdict.library->chosen].settings.lanes;
    // If the chosen width is what flags 0 already give, plain 0 is recommended and the width is
    // told in words. With a default of 4, choosing 4 prints 0 and choosing 2 prints
    // VELPOW_LANES(2).
    const std::string flag = width == pass.library_default_lanes ? "0" : printed("VELPOW_LANES(%u)", width);
    const std::string own = flag == "0" ? printed(", which runs %u lanes here", width) : "";
    text += reasoning("library", *verdict.library, variant, "flags " + flag) +
            printed("recommended for libvelpow contexts: velpow_ctx_new(&ctx, %s)%s\n", flag.c_str(), own.c_str());
  }
  return text;
}

std::expected<std::uint64_t, std::string> parse_seconds(std::string_view value) {
  // A leading '+' is turned away before parse_unsigned sees it. That call gets only the upper
  // bound, so zero is refused in the next test.
  const auto seconds = value.starts_with('+') ? std::nullopt : text::parse_unsigned(value, max_seconds);
  if (!seconds || *seconds == 0) {
    return std::unexpected("--seconds takes a whole number of seconds from 1 to " + std::to_string(max_seconds) +
                           ", not " + text::quote_string(value));
  }
  return *seconds;
}

Progress terminal_progress() {
  // An empty Progress keeps control sequences out of a redirected standard error.
  if (::isatty(STDERR_FILENO) == 0) return {};
  return [](double done) {
    // The carriage return and the erase sequence redraw the same line each time, so no newline is
    // written. The cast truncates, so 0.999 shows 99%; at 1 the line is erased again.
    std::fprintf(stderr, "\r\033[Kmeasuring: %3d%%%s", static_cast<int>(done * 100), done >= 1 ? "\r\033[K" : "");
  };
}

}  // namespace velpow::tune
