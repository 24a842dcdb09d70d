#include "tune/advisor.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <thread>

#include "base/bytes.hpp"
#include "pow/known_vectors.hpp"

namespace velpow::tune {

namespace {

// The probe header at nonces 0, 1, … in the project's table of known digests.
constexpr const char* probe_vectors[] = {"header_148_nonce_0", "header_148_nonce_1"};

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  if (values.size() % 2 == 1) return *mid;
  return (*std::max_element(values.begin(), mid) + *mid) / 2;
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
  for (const double v : values) deviations.push_back(std::fabs(v - centre));
  return mad_to_sigma * median_of(std::move(deviations));
}

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

pow::Header probe_header(std::uint32_t nonce) {
  pow::Header header{};
  store_be32(header.data(), pow::fork_height);
  pow::write_nonce(header, nonce);
  return header;
}

std::expected<void, std::string> verify(const Variant& variant) {
  constexpr std::size_t known = std::size(probe_vectors);
  std::vector<Digest> out(variant.hashes_per_call);
  for (std::uint32_t first = 0; first < known; first += static_cast<std::uint32_t>(out.size())) {
    if (auto done = variant.hash(0, first, out); !done) return std::unexpected(done.error());
    for (std::size_t k = 0; k < out.size() && first + k < known; ++k) {
      const std::string expected = known::known_digest(probe_vectors[first + k]);
      if (to_hex(out[k]) != expected) {
        return std::unexpected("nonce " + std::to_string(first + k) + " gave " + to_hex(out[k]) + ", not " + expected);
      }
    }
  }
  return {};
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

std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
  }
  return cpus;
}

Meter slice_meter(std::vector<int> cpus) {
  // Each worker hashes fresh nonces, as a grind does, in a range of its own.
  auto next_nonces = std::make_shared<std::vector<std::vector<std::uint32_t>>>();
  return [next_nonces, cpus](const Variant& variant, std::size_t index,
                             std::chrono::duration<double> slice) -> std::expected<Sample, std::string> {
    if (next_nonces->size() <= index) next_nonces->resize(index + 1);
    auto& nonces = (*next_nonces)[index];
    for (std::uint32_t k = static_cast<std::uint32_t>(nonces.size()); k < cpus.size(); ++k) nonces.push_back(k << 24);
    struct Worker {
      Sample sample;
      std::optional<std::string> error;
    };
    std::vector<Worker> workers(cpus.size());
    std::atomic<std::size_t> finished = 0;
    {
      std::vector<std::jthread> threads;
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t k = 0; k < cpus.size(); ++k) {
        threads.emplace_back([&, k] {
          Worker& w = workers[k];
          std::vector<Digest> out(variant.hashes_per_call);
          const auto hash = [&] {
            auto done = variant.hash(k, nonces[k], out);
            nonces[k] += static_cast<std::uint32_t>(out.size());
            if (!done) w.error = done.error();
            return done.has_value();
          };
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpus[k], &one);
          if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0) {
            w.error = "cannot pin a thread to CPU " + std::to_string(cpus[k]);
          }
          const double cpu_start = thread_cpu_seconds();
          while (!w.error && hash()) {
            w.sample.hashes += out.size();
            if (std::chrono::steady_clock::now() - start >= slice) break;
          }
          w.sample.cpu_seconds = thread_cpu_seconds() - cpu_start;
          // Every core stays busy until the last worker has its count, so
          // that none is timed beside an idle core.
          ++finished;
          while (!w.error && finished < cpus.size() && hash()) {
          }
        });
      }
    }
    Sample sum;
    double rate = 0;
    for (const Worker& w : workers) {
      if (w.error) return std::unexpected(*w.error);
      if (!(w.sample.cpu_seconds > 0)) return Sample{};
      sum.hashes += w.sample.hashes;
      rate += static_cast<double>(w.sample.hashes) / w.sample.cpu_seconds;
    }
    sum.cpu_seconds = static_cast<double>(sum.hashes) / rate;
    return sum;
  };
}

std::size_t measure(std::span<const Variant> variants, std::span<Outcome> outcomes, const Plan& plan,
                    const Meter& meter, const Progress& progress) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (!outcomes[i].excluded) order.push_back(i);
  }
  const std::size_t total = plan.rounds * order.size();
  std::size_t done = 0;
  std::size_t rounds = 0;
  std::mt19937 random(0x5eed);
  const auto start = std::chrono::steady_clock::now();
  for (; rounds < plan.rounds; ++rounds) {
    if (plan.budget.count() > 0 && rounds >= min_rounds) {
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      if (spent + spent / static_cast<double>(rounds) > plan.budget) break;
    }
    std::shuffle(order.begin(), order.end(), random);
    for (const std::size_t i : order) {
      Outcome& outcome = outcomes[i];
      if (!outcome.excluded) {
        const auto renewed = variants[i].renew ? variants[i].renew() : std::expected<void, std::string>{};
        const auto sample = renewed ? meter(variants[i], i, plan.slice) : std::unexpected(renewed.error());
        if (!sample) {
          outcome.excluded = "failed while measuring: " + sample.error();
        } else if (sample->hashes == 0 || !(sample->cpu_seconds > 0)) {
          outcome.excluded = "failed while measuring: no hashing time could be measured";
        } else {
          outcome.rates.push_back(static_cast<double>(sample->hashes) / sample->cpu_seconds);
        }
        if (outcome.excluded) outcome.rates.clear();
      }
      ++done;
      if (progress) progress(done, total);
    }
  }
  if (progress && done < total) progress(total, total);
  return rounds;
}

Assessment assess(std::span<const Variant> variants, std::chrono::seconds budget, const Meter& meter,
                  const Progress& progress) {
  Assessment result;
  result.outcomes.resize(variants.size());
  std::size_t verified = 0;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    Outcome& outcome = result.outcomes[i];
    if (auto checked = verify(variants[i]); !checked) {
      outcome.excluded = "wrong digest: " + checked.error();
    } else {
      outcome.verified = true;
      ++verified;
    }
  }
  result.plan = plan_for(budget, verified);
  if (verified > 0) result.plan.rounds = measure(variants, result.outcomes, result.plan, meter, progress);
  return result;
}

RateSummary summarise(std::span<const double> rates) {
  std::vector<double> values(rates.begin(), rates.end());
  RateSummary summary;
  summary.median = median_of(values);
  if (summary.median > 0) summary.spread = scaled_mad(values, summary.median) / summary.median;
  return summary;
}

bool Comparison::tie() const { return std::fabs(gap) <= noise; }

Comparison compare(std::span<const double> first, std::span<const double> second) {
  const std::size_t n = std::min(first.size(), second.size());
  if (n == 0) return {};
  std::vector<double> logs;
  for (std::size_t r = 0; r < n; ++r) logs.push_back(std::log(first[r] / second[r]));
  const double centre = median_of(logs);
  const double error = median_error_factor * scaled_mad(logs, centre) / std::sqrt(static_cast<double>(n));
  return {std::exp(centre) - 1, std::max(min_noise, std::exp(error_margin * error) - 1)};
}

std::expected<Verdict, std::string> decide(std::span<const Variant> variants, std::span<const Outcome> outcomes,
                                           unsigned library_default_lanes) {
  Verdict verdict;
  std::vector<double> medians(variants.size(), 0);
  for (std::size_t i = 0; i < variants.size() && i < outcomes.size(); ++i) {
    if (!outcomes[i].measured()) continue;
    medians[i] = summarise(outcomes[i].rates).median;
    verdict.ranking.push_back(i);
  }
  std::stable_sort(verdict.ranking.begin(), verdict.ranking.end(),
                   [&](std::size_t a, std::size_t b) { return medians[a] > medians[b]; });
  const auto versus = [&](std::size_t a, std::size_t b) { return compare(outcomes[a].rates, outcomes[b].rates); };

  // One setting: among the measured variants `keep` admits, the fastest of
  // each value the setting takes (`value`) is a candidate; the fastest
  // candidate wins unless the one at the default is not clearly beaten by it
  // round by round. Nullopt without candidates.
  const auto call = [&](auto keep, auto value, unsigned default_value) -> std::optional<Call> {
    std::vector<std::size_t> candidates;
    std::vector<unsigned> values;
    for (const std::size_t i : verdict.ranking) {
      const Settings& s = variants[i].settings;
      if (!keep(s) || std::ranges::find(values, value(s)) != values.end()) continue;
      values.push_back(value(s));
      candidates.push_back(i);
    }
    if (candidates.empty()) return std::nullopt;
    Call c{candidates.front(), std::nullopt, {}};
    for (const std::size_t i : candidates) {
      const Comparison behind = versus(candidates.front(), i);
      if (value(variants[i].settings) == default_value && behind.gap <= behind.noise) c.chosen = i;
    }
    // Ranking order: the rival is the fastest of the others.
    for (const std::size_t i : candidates) {
      if (i == c.chosen || c.rival) continue;
      c.rival = i;
      c.versus = versus(c.chosen, i);
    }
    return c;
  };

  const auto bmi2 = call([](const Settings& s) { return s.lanes == 1; },
                         [](const Settings& s) { return unsigned{s.bmi2}; }, unsigned{Settings{}.bmi2});
  if (!bmi2) return std::unexpected("no one-lane variant gave the known digests");
  verdict.bmi2 = *bmi2;
  const bool use_bmi2 = variants[bmi2->chosen].settings.bmi2;
  const auto prefetch_of = [](const Settings& s) { return pow::prefetch_number(s.prefetch); };
  verdict.prefetch = *call([&](const Settings& s) { return s.lanes == 1 && s.bmi2 == use_bmi2; }, prefetch_of,
                           prefetch_of(Settings{}));
  const Settings one = variants[verdict.prefetch.chosen].settings;
  const auto lanes_of = [](const Settings& s) { return s.lanes; };
  verdict.lanes = *call([&](const Settings& s) { return s.lanes > 1 || s == one; }, lanes_of, Settings{}.lanes);
  verdict.settings = {variants[verdict.lanes.chosen].settings.lanes, one.prefetch, one.bmi2};
  if (library_default_lanes > 0) {
    // A context of one lane runs the default kernel unless told otherwise.
    verdict.library =
        call([](const Settings& s) { return s.lanes > 1 || s == Settings{}; }, lanes_of, library_default_lanes);
    verdict.library_lanes = verdict.library ? variants[verdict.library->chosen].settings.lanes : library_default_lanes;
  }
  return verdict;
}

std::vector<std::string> settings_lines(const Settings& settings) {
  return {
      "VESKA_LANES=" + std::to_string(std::min(settings.lanes, 2u)),
      "VESKA_BATCH_LANES=" + std::to_string(settings.lanes),
      "VESKA_PREFETCH=" + std::to_string(pow::prefetch_number(settings.prefetch)),
      std::string("VESKA_BMI2=") + (settings.bmi2 ? "1" : "0"),
  };
}

std::string library_flag(unsigned lanes, unsigned library_default_lanes) {
  return lanes == library_default_lanes ? "0" : "VELPOW_LANES(" + std::to_string(lanes) + ")";
}

}  // namespace velpow::tune
