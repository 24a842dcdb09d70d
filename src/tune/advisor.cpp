#include "tune/advisor.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>

namespace velpow::tune {

namespace {

Digest known_digest(std::string_view hex) {
  const auto bytes = decode_hex(hex).value();
  Digest digest{};
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2;
}

// Scales a median absolute deviation to a standard deviation for normally
// distributed values.
constexpr double mad_to_sigma = 1.4826;
// The standard error of a median is this much larger than a mean's.
constexpr double median_error_factor = 1.2533;
// Three standard errors: the fastest of several variants is the one put to
// the test, and a margin meant for a single comparison would let one of them
// through by luck too often.
constexpr double error_margin = 3.0;

double scaled_mad(const std::vector<double>& values, double centre) {
  std::vector<double> deviations;
  deviations.reserve(values.size());
  for (const double v : values) deviations.push_back(std::fabs(v - centre));
  return mad_to_sigma * median_of(std::move(deviations));
}

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

bool is_default(const Variant& variant) { return variant.settings == default_settings; }

unsigned distance_from_default(const Settings& settings) {
  return (settings.prefetch != default_settings.prefetch ? 1u : 0u) +
         (settings.bmi2 != default_settings.bmi2 ? 1u : 0u);
}

std::array<std::uint8_t, probe_header_bytes> probe_header(std::uint32_t nonce) {
  std::array<std::uint8_t, probe_header_bytes> header{};
  header[2] = 0x83;
  header[3] = 0x0e;
  for (int k = 0; k < 4; ++k) header[nonce_offset + k] = static_cast<std::uint8_t>(nonce >> (24 - 8 * k));
  return header;
}

const std::array<KnownDigest, 2>& known_digests() {
  static const std::array<KnownDigest, 2> known = {{
      {0, known_digest("8d90c6bb6c7280e332c0d38eb67d0cef673282382b040a266cc752e77989d141")},
      {1, known_digest("8464a86b0da746e7c5eac65e402dbecaed0ea7b35d2acc78f0c84433f5ed10d5")},
  }};
  return known;
}

std::expected<void, std::string> verify(const Variant& variant) {
  if (variant.hashes_per_call == 0 || !variant.hash) return std::unexpected("has no hash function");
  const auto& known = known_digests();
  std::vector<Digest> out(variant.hashes_per_call);
  for (std::uint32_t first = 0; first < known.size(); first += static_cast<std::uint32_t>(out.size())) {
    if (auto done = variant.hash(first, out); !done) return std::unexpected(done.error());
    for (std::size_t k = 0; k < out.size() && first + k < known.size(); ++k) {
      const KnownDigest& expected = known[first + k];
      if (out[k] != expected.digest) {
        return std::unexpected("nonce " + std::to_string(expected.nonce) + " gave " + to_hex(out[k]) +
                               ", not " + to_hex(expected.digest));
      }
    }
  }
  return {};
}

Variant corrupted(Variant variant) {
  variant.hash = [inner = std::move(variant.hash)](std::uint32_t first,
                                                   std::span<Digest> out) -> std::expected<void, std::string> {
    auto done = inner(first, out);
    if (done && !out.empty()) out[0][0] ^= 1;
    return done;
  };
  return variant;
}

Plan plan_for(std::chrono::seconds budget, std::size_t variants) {
  using Seconds = std::chrono::duration<double>;
  // About two dozen rounds: enough for a median that one bad round cannot
  // move, with slices long enough (a hash takes a few milliseconds) that the
  // cache misses after switching variants are a small part of each.
  constexpr double target_rounds = 24;
  constexpr Seconds shortest{0.025};
  constexpr Seconds longest{0.25};
  const double n = static_cast<double>(std::max<std::size_t>(variants, 1));
  const Seconds total = budget;
  const Seconds slice = std::clamp(Seconds(total.count() / (n * target_rounds)), shortest, longest);
  const auto rounds = static_cast<std::size_t>(total.count() / (n * slice.count()));
  return {slice, std::max(rounds, min_rounds), total};
}

std::vector<std::vector<std::size_t>> round_orders(std::size_t variants, std::size_t rounds, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::vector<std::size_t>> orders;
  orders.reserve(rounds);
  std::vector<std::size_t> order(variants);
  std::iota(order.begin(), order.end(), 0);
  for (std::size_t r = 0; r < rounds; ++r) {
    std::shuffle(order.begin(), order.end(), random);
    orders.push_back(order);
  }
  return orders;
}

Measurements measure(std::span<const Variant> variants, const Plan& plan, const Meter& meter,
                     const Progress& progress) {
  Measurements result;
  result.rates.resize(variants.size());
  result.failures.resize(variants.size());
  const std::size_t total = plan.rounds * variants.size();
  std::size_t done = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& order : round_orders(variants.size(), plan.rounds)) {
    if (plan.budget.count() > 0 && result.rounds >= min_rounds) {
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      const auto per_round = spent / static_cast<double>(result.rounds);
      if (spent + per_round > plan.budget) break;
    }
    ++result.rounds;
    for (const std::size_t i : order) {
      if (!result.failures[i]) {
        const auto renewed = variants[i].renew ? variants[i].renew() : std::expected<void, std::string>{};
        const auto sample = renewed ? meter(variants[i], i) : std::unexpected(renewed.error());
        if (!sample) {
          result.failures[i] = sample.error();
        } else if (sample->hashes == 0 || !(sample->cpu_seconds > 0)) {
          result.failures[i] = "no hashing time could be measured";
        } else {
          result.rates[i].push_back(static_cast<double>(sample->hashes) / sample->cpu_seconds);
        }
      }
      ++done;
      if (progress) progress(done, total);
    }
  }
  if (progress && done < total) progress(total, total);
  return result;
}

Meter slice_meter(std::chrono::duration<double> slice, std::size_t variants) {
  // Each variant hashes fresh nonces, as a grind does.
  auto next_nonce = std::make_shared<std::vector<std::uint32_t>>(variants, 0);
  return [slice, next_nonce](const Variant& variant, std::size_t index) -> std::expected<Sample, std::string> {
    std::vector<Digest> out(variant.hashes_per_call);
    std::uint32_t& nonce = next_nonce->at(index);
    Sample sample;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    do {
      if (auto done = variant.hash(nonce, out); !done) return std::unexpected(done.error());
      nonce += static_cast<std::uint32_t>(out.size());
      sample.hashes += out.size();
    } while (std::chrono::steady_clock::now() - start < slice);
    sample.cpu_seconds = thread_cpu_seconds() - cpu_start;
    return sample;
  };
}

Assessment assess(std::span<const Variant> variants, std::chrono::seconds budget, const MeterFactory& meter_for,
                  const Progress& progress) {
  Assessment result;
  result.outcomes.resize(variants.size());
  std::vector<Variant> verified;
  std::vector<std::size_t> verified_index;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (auto checked = verify(variants[i]); !checked) {
      result.outcomes[i].excluded = "wrong digest: " + checked.error();
    } else {
      result.outcomes[i].verified = true;
      verified.push_back(variants[i]);
      verified_index.push_back(i);
    }
  }
  result.plan = plan_for(budget, verified.size());
  if (verified.empty()) return result;
  const Measurements measured = measure(verified, result.plan, meter_for(result.plan, verified.size()), progress);
  result.plan.rounds = measured.rounds;
  for (std::size_t k = 0; k < verified.size(); ++k) {
    Outcome& outcome = result.outcomes[verified_index[k]];
    if (measured.failures[k]) {
      outcome.excluded = "failed while measuring: " + *measured.failures[k];
    } else {
      outcome.rates = measured.rates[k];
    }
  }
  return result;
}

std::vector<std::optional<std::vector<double>>> usable_rates(std::span<const Outcome> outcomes) {
  std::vector<std::optional<std::vector<double>>> rates;
  for (const Outcome& o : outcomes) {
    if (o.excluded || o.rates.empty()) {
      rates.emplace_back();
    } else {
      rates.emplace_back(o.rates);
    }
  }
  return rates;
}

RateSummary summarise(std::span<const double> rates) {
  std::vector<double> values(rates.begin(), rates.end());
  RateSummary summary;
  summary.median = median_of(values);
  if (summary.median > 0) summary.spread = scaled_mad(values, summary.median) / summary.median;
  return summary;
}

bool Comparison::tie() const { return std::fabs(gap) <= noise; }

Comparison compare(std::span<const double> first_rates, std::span<const double> second_rates, std::size_t first,
                   std::size_t second) {
  const std::size_t n = std::min(first_rates.size(), second_rates.size());
  std::vector<double> logs;
  logs.reserve(n);
  for (std::size_t r = 0; r < n; ++r) logs.push_back(std::log(first_rates[r] / second_rates[r]));
  Comparison c{first, second, 0, min_noise};
  if (n == 0) return c;
  const double centre = median_of(logs);
  const double error = median_error_factor * scaled_mad(logs, centre) / std::sqrt(static_cast<double>(n));
  c.gap = std::exp(centre) - 1;
  c.noise = std::max(min_noise, std::exp(error_margin * error) - 1);
  return c;
}

std::expected<Verdict, std::string> decide(std::span<const Variant> variants,
                                           std::span<const std::optional<std::vector<double>>> rates) {
  Verdict verdict;
  std::vector<double> medians(variants.size(), 0);
  for (std::size_t i = 0; i < variants.size() && i < rates.size(); ++i) {
    if (!rates[i] || rates[i]->empty()) continue;
    medians[i] = summarise(*rates[i]).median;
    verdict.ranking.push_back(i);
  }
  std::stable_sort(verdict.ranking.begin(), verdict.ranking.end(),
                   [&](std::size_t a, std::size_t b) { return medians[a] > medians[b]; });
  const auto cmp = [&](std::size_t a, std::size_t b) { return compare(*rates[a], *rates[b], a, b); };
  if (verdict.ranking.size() >= 2) verdict.best_two = cmp(verdict.ranking[0], verdict.ranking[1]);

  std::vector<std::size_t> one_lane;
  std::optional<std::size_t> batch;
  for (const std::size_t i : verdict.ranking) {
    if (variants[i].settings.lanes == 1) {
      one_lane.push_back(i);
    } else if (!batch) {
      batch = i;
    }
  }
  if (one_lane.empty()) return std::unexpected("no one-lane variant gave the known digests");

  // one_lane is in ranking order: its front is the fastest.
  const std::size_t best = one_lane.front();
  std::size_t chosen = best;
  for (const std::size_t i : one_lane) {
    // Only a variant that the fastest clearly beats, round by round, is out.
    if (i == best || cmp(best, i).gap > cmp(best, i).noise) continue;
    const unsigned d = distance_from_default(variants[i].settings);
    const unsigned current = distance_from_default(variants[chosen].settings);
    // Ranking order already prefers the faster of two equally near variants.
    if (d < current) chosen = i;
  }
  verdict.one_lane = chosen;
  if (chosen != best) {
    verdict.one_lane_call = cmp(best, chosen);
  } else {
    const auto default_one = std::find_if(one_lane.begin(), one_lane.end(),
                                          [&](std::size_t i) { return is_default(variants[i]); });
    if (!is_default(variants[best]) && default_one != one_lane.end()) {
      verdict.one_lane_call = cmp(best, *default_one);
    } else if (one_lane.size() >= 2) {
      verdict.one_lane_call = cmp(best, one_lane[1]);
    }
  }

  if (batch) {
    verdict.lanes_call = cmp(*batch, chosen);
    verdict.two_lanes = !verdict.lanes_call->tie() && verdict.lanes_call->gap > 0;
  }
  verdict.settings = variants[chosen].settings;
  verdict.settings.lanes = verdict.two_lanes ? 2 : 1;
  return verdict;
}

std::vector<std::string> settings_lines(const Settings& settings) {
  return {
      "VESKA_LANES=" + std::to_string(settings.lanes),
      "VESKA_PREFETCH=" + std::to_string(settings.prefetch),
      std::string("VESKA_BMI2=") + (settings.bmi2 ? "1" : "0"),
  };
}

}  // namespace velpow::tune
