#include "tune/advisor.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <latch>
#include <random>
#include <thread>

#include "base/bytes.hpp"
#include "base/variables.hpp"
#include "pow/known_vectors.hpp"

namespace velpow::tune {

namespace {

// The probe header at nonces 0, 1, … in the project's table of known digests.
constexpr const char* probe_vectors[] = {"header_148_nonce_0", "header_148_nonce_1"};

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return values.size() % 2 == 1 ? *mid : (*std::max_element(values.begin(), mid) + *mid) / 2;
}

// Scaled to the standard deviation of normally distributed values.
double scaled_mad(std::span<const double> values, double centre) {
  std::vector<double> deviations;
  for (const double v : values) deviations.push_back(std::fabs(v - centre));
  return 1.4826 * median_of(std::move(deviations));
}

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

std::vector<pow::Header> probe_headers(std::uint32_t first, std::size_t count) {
  std::vector<pow::Header> headers(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    store_be32(headers[k].data(), pow::fork_height);
    pow::write_nonce(headers[k], first + k);
  }
  return headers;
}

std::expected<void, std::string> verify(const Variant& variant) {
  auto hash = variant.make();
  if (!hash) return std::unexpected(hash.error());
  std::vector<Digest> out(variant.hashes_per_call);
  for (std::uint32_t nonce = 0; nonce < std::size(probe_vectors); ++nonce) {
    const std::size_t k = nonce % out.size();
    if (k == 0) {
      if (auto done = (*hash)(nonce, out); !done) return std::unexpected(done.error());
    }
    const std::string expected = known::known_digest(probe_vectors[nonce]);
    if (const std::string got = to_hex(out[k]); got != expected) {
      return std::unexpected("nonce " + std::to_string(nonce) + " gave " + got + ", not " + expected);
    }
  }
  return {};
}

std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

Sample summed(std::span<const Sample> cores) {
  Sample sum;
  double rate = 0;
  for (const Sample& core : cores) {
    if (core.hashes == 0 || !(core.cpu_seconds > 0)) return {};
    sum.hashes += core.hashes;
    rate += static_cast<double>(core.hashes) / core.cpu_seconds;
  }
  sum.cpu_seconds = static_cast<double>(sum.hashes) / rate;
  return sum;
}

Meter slice_meter(std::vector<int> cpus) {
  return [cpus](const Variant& variant, Seconds slice) -> std::expected<Sample, std::string> {
    const std::size_t n = cpus.size();
    std::vector<Sample> samples(n);
    std::vector<std::optional<std::string>> errors(n);
    std::latch ready(static_cast<std::ptrdiff_t>(n));
    std::atomic<std::size_t> finished = 0;
    const auto work = [&](std::size_t k) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[k], &one);
      const bool pinned = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
      auto hash = variant.make();  // pinned first, so that its scratch is near its core
      if (!pinned) errors[k] = "cannot pin a thread to CPU " + std::to_string(cpus[k]);
      if (!hash && !errors[k]) errors[k] = hash.error();
      ready.arrive_and_wait();
      std::vector<Digest> out(variant.hashes_per_call);
      auto nonce = static_cast<std::uint32_t>(k << 24);
      const auto step = [&] {
        if (errors[k]) return false;
        if (auto done = (*hash)(nonce, out); !done) errors[k] = done.error();
        nonce += static_cast<std::uint32_t>(out.size());
        return !errors[k];
      };
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = thread_cpu_seconds();
      while (step()) {
        samples[k].hashes += out.size();
        if (std::chrono::steady_clock::now() - start >= slice) break;
      }
      samples[k].cpu_seconds = thread_cpu_seconds() - cpu_start;
      ++finished;  // and on uncounted, so that no core is timed beside an idle one
      while (finished < n && step()) {
      }
    };
    {
      std::vector<std::jthread> threads;
      for (std::size_t k = 0; k < n; ++k) threads.emplace_back(work, k);
    }
    for (const auto& error : errors) {
      if (error) return std::unexpected(*error);
    }
    return summed(samples);
  };
}

Plan plan_for(std::chrono::seconds budget, std::size_t variants) {
  // About two dozen rounds, enough for a median one bad round cannot move,
  // in slices long enough (a hash takes milliseconds) that the cache misses
  // after switching variants are a small part of each.
  const double total = Seconds(budget).count();
  const double n = static_cast<double>(std::max<std::size_t>(variants, 1));
  const double slice = std::clamp(total / (n * 24), 0.025, 0.25);
  return {Seconds(slice), std::max(static_cast<std::size_t>(total / (n * slice)), min_rounds), budget};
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
    const Seconds spent = std::chrono::steady_clock::now() - start;
    if (plan.budget.count() > 0 && rounds >= min_rounds && spent + spent / static_cast<double>(rounds) > plan.budget) {
      break;
    }
    std::shuffle(order.begin(), order.end(), random);
    for (const std::size_t i : order) {
      if (Outcome& outcome = outcomes[i]; !outcome.excluded) {
        const auto sample = meter(variants[i], plan.slice);
        if (sample && sample->hashes > 0 && sample->cpu_seconds > 0) {
          outcome.rates.push_back(static_cast<double>(sample->hashes) / sample->cpu_seconds);
        } else {
          outcome.excluded =
              "failed while measuring: " + (sample ? "no hashing time could be measured" : sample.error());
        }
      }
      if (progress) progress(++done, total);
    }
  }
  if (progress && done < total) progress(total, total);
  return rounds;
}

RateSummary summarise(std::span<const double> rates) {
  const double median = median_of({rates.begin(), rates.end()});
  return {median, median > 0 ? scaled_mad(rates, median) / median : 0};
}

Comparison compare(std::span<const double> first, std::span<const double> second) {
  std::vector<double> logs;
  for (std::size_t r = 0; r < std::min(first.size(), second.size()); ++r) {
    logs.push_back(std::log(first[r] / second[r]));
  }
  if (logs.empty()) return {};
  const double centre = median_of(logs);
  // A median's standard error is 1.2533 times a mean's. Three of them: the
  // fastest of several variants is the one put to the test, and a margin
  // meant for a single comparison would let one through by luck too often.
  const double error = 1.2533 * scaled_mad(logs, centre) / std::sqrt(static_cast<double>(logs.size()));
  return {std::exp(centre) - 1, std::max(min_noise, std::exp(3 * error) - 1)};
}

std::expected<Verdict, std::string> decide(std::span<const Variant> variants, std::span<const Outcome> outcomes,
                                           unsigned library_default_lanes) {
  Verdict verdict;
  for (std::size_t i = 0; i < variants.size() && i < outcomes.size(); ++i) {
    if (outcomes[i].measured()) verdict.ranking.push_back(i);
  }
  const auto median = [&](std::size_t i) { return summarise(outcomes[i].rates).median; };
  std::ranges::stable_sort(verdict.ranking, std::ranges::greater{}, median);
  const auto versus = [&](std::size_t a, std::size_t b) { return compare(outcomes[a].rates, outcomes[b].rates); };

  // Of the measured variants `keep` admits, the fastest of each `value` is a
  // candidate; the fastest candidate wins unless the one at the default is
  // not clearly beaten by it round by round.
  const auto call = [&](auto keep, auto value, unsigned default_value) -> std::optional<Call> {
    std::vector<std::size_t> candidates;
    for (const std::size_t i : verdict.ranking) {
      const auto same = [&](std::size_t c) { return value(variants[c].settings) == value(variants[i].settings); };
      if (keep(variants[i].settings) && std::ranges::none_of(candidates, same)) candidates.push_back(i);
    }
    if (candidates.empty()) return std::nullopt;
    Call c{candidates.front(), std::nullopt, {}};
    for (const std::size_t i : candidates) {
      const Comparison behind = versus(candidates.front(), i);
      if (value(variants[i].settings) == default_value && behind.gap <= behind.noise) c.chosen = i;
    }
    const auto rival = std::ranges::find_if(candidates, [&](std::size_t i) { return i != c.chosen; });
    return rival == candidates.end() ? c : Call{c.chosen, *rival, versus(c.chosen, *rival)};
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
  // A context of one lane runs the default kernel unless told otherwise.
  if (library_default_lanes > 0) {
    verdict.library =
        call([](const Settings& s) { return s.lanes > 1 || s == Settings{}; }, lanes_of, library_default_lanes);
  }
  return verdict;
}

std::vector<std::string> settings_lines(const Settings& settings) {
  const auto line = [](const char* name, unsigned value) { return std::string(name) + "=" + std::to_string(value); };
  return {line(veska_lanes, std::min(settings.lanes, 2u)), line(veska_batch_lanes, settings.lanes),
          line(veska_prefetch, pow::prefetch_number(settings.prefetch)), line(veska_bmi2, settings.bmi2 ? 1 : 0)};
}

}  // namespace velpow::tune
