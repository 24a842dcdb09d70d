/*
 * Finds which hashing variant runs fastest among those that give the right digests. run_pass
 * drives the work: verify drops variants with wrong digests, plan_for sizes the time slices,
 * measure collects rates round by round through a Meter, and decide turns them into a choice that
 * settings_lines can print. The Outcome entries carry the state between these steps, one per
 * variant at the same index: an `excluded` text takes a variant out for the rest of the pass, and
 * `rates` must stay aligned by round because compare pairs them by index.
 */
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

// Progress short of the end, however far past its budget the measuring runs.
constexpr double almost_done = 0.99;

// Takes its values by copy because nth_element reorders them. For an even count the upper middle
// lands at `mid` and the largest value before it is the lower middle: {4, 1, 3, 2} gives (2 + 3) /
// 2 = 2.5.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return values.size() % 2 == 1 ? *mid : (*std::max_element(values.begin(), mid) + *mid) / 2;
}

// Scaled to the standard deviation of normally distributed values.
double scaled_mad(std::span<const double> values, double centre) {
  // Medians keep one wild value from widening the spread: 1, 2, 3, 4, 100 around 3 deviate by 2,
  // 1, 0, 1, 97, whose median is 1, so the result is 1.4826.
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

// The headers differ only in their nonce, which counts up from `first` and wraps modulo 2^32.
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
    // One call fills out.size() consecutive digests, so the hash runs only when k returns to 0.
    // One hash per call means a call for each nonce; with two or more, a single call covers both
    // known digests.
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
  // A failed query yields an empty list, which callers must tell apart from a real set of CPUs.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

Seconds steady_now() { return std::chrono::steady_clock::now().time_since_epoch(); }

std::optional<double> summed_rate(std::span<const CoreCount> cores) {
  double rate = 0;
  for (const CoreCount& core : cores) {
    // One core without a usable count voids the whole sum, as leaving it out would pass for a
    // slower variant. The negated comparison also catches NaN. Otherwise 50 hashes in 0.25 s and
    // 40 in 0.2 s add up to 400 per second.
    if (core.hashes == 0 || !(core.cpu_seconds > 0)) return std::nullopt;
    rate += static_cast<double>(core.hashes) / core.cpu_seconds;
  }
  return rate;
}

// The returned meter owns its copy of the CPU list and starts fresh threads for each slice. With
// an empty list it reports a rate of 0, which measure treats as a failure.
Meter slice_meter(std::vector<int> cpus) {
  return [cpus](const Variant& variant, Seconds slice) -> std::expected<double, std::string> {
    const std::size_t n = cpus.size();
    std::vector<CoreCount> counts(n);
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
      // Errors so far are only noted, since a thread that left before arriving would keep the
      // others waiting at the latch for ever. Beyond it, step refuses to hash once an error is
      // set.
      ready.arrive_and_wait();
      std::vector<Digest> out(variant.hashes_per_call);
      // Each core starts 16,777,216 nonces after the one before.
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
        counts[k].hashes += out.size();
        // The clock is read after a call, so at least one call is counted and the slice may
        // overrun by part of a call. That does not skew the rate, which divides by the CPU time
        // actually used.
        if (std::chrono::steady_clock::now() - start >= slice) break;
      }
      counts[k].cpu_seconds = thread_cpu_seconds() - cpu_start;
      ++finished;  // and on uncounted, so that no core is timed beside an idle one
      while (finished < n && step()) {
      }
    };
    {
      // The jthreads join at the end of this block; only then may counts and errors be read
      // without a race.
      std::vector<std::jthread> threads;
      for (std::size_t k = 0; k < n; ++k) threads.emplace_back(work, k);
    }
    for (const auto& error : errors) {
      if (error) return std::unexpected(*error);
    }
    const auto rate = summed_rate(counts);
    if (!rate) return std::unexpected("no hashing time could be measured");
    return *rate;
  };
}

Plan plan_for(Seconds budget, std::size_t variants) {
  // About two dozen rounds, enough for a median one bad round cannot move,
  // in slices long enough (a hash takes milliseconds) that the cache misses
  // after switching variants are a small part of each.
  const double n = static_cast<double>(std::max<std::size_t>(variants, 1));
  // Four variants and 10 s give 10 / 96, about 0.104 s a slice. With 60 s the quotient 0.625 is
  // cut to 0.25 and more rounds fit; with 1 s it is raised to 0.025, leaving about ten rounds.
  return {Seconds(std::clamp(budget.count() / (n * 24), 0.025, 0.25)), budget};
}

// `outcomes` must have an entry for each variant. Returns the number of rounds run, 0 when
// everything was excluded beforehand.
std::size_t measure(std::span<const Variant> variants, std::span<Outcome> outcomes, const Plan& plan,
                    const Meter& meter, const Progress& progress, const Clock& clock) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (!outcomes[i].excluded) order.push_back(i);
  }
  const auto left = [&] { return std::ranges::any_of(order, [&](std::size_t i) { return !outcomes[i].excluded; }); };
  // The constant seed repeats the same sequence of shuffles from run to run, while shuffling each
  // round keeps a variant from always following the same neighbour.
  std::mt19937 random(0x5eed);
  const Seconds start = clock();
  std::size_t rounds = 0;
  for (; left(); ++rounds) {
    const Seconds spent = clock() - start;
    // Stops when another round of average length would overrun: 10 rounds in 20 s predict 22 s,
    // too much for a budget of 21. The minimum number of rounds takes precedence over the budget.
    if (rounds >= min_rounds && spent + spent / static_cast<double>(rounds) > plan.budget) break;
    std::shuffle(order.begin(), order.end(), random);
    for (const std::size_t i : order) {
      Outcome& outcome = outcomes[i];
      if (outcome.excluded) continue;
      const auto rate = meter(variants[i], plan.slice);
      // Zero, infinite and NaN rates must not get through, because compare divides rates and takes
      // logarithms.
      if (rate && *rate > 0 && std::isfinite(*rate)) {
        // Exactly one rate is added per round, so index r means round r for every variant still in
        // the running.
        outcome.rates.push_back(*rate);
      } else {
        outcome.excluded = "failed while measuring: " + (rate ? "no rate could be measured" : rate.error());
      }
      if (progress) progress(std::min((clock() - start) / plan.budget, almost_done));
    }
  }
  if (progress) progress(1);
  return rounds;
}

RateSummary summarise(std::span<const double> rates) {
  const double median = median_of({rates.begin(), rates.end()});
  // The spread is relative to the median; no rates at all give 0 for both.
  return {median, median > 0 ? scaled_mad(rates, median) / median : 0};
}

Comparison compare(std::span<const double> first, std::span<const double> second) {
  std::vector<double> logs;
  for (std::size_t r = 0; r < std::min(first.size(), second.size()); ++r) {
    // Pairing by round cancels slowdowns that hit both variants alike, and logarithms make twice
    // as fast and half as fast equally far from zero.
    logs.push_back(std::log(first[r] / second[r]));
  }
  if (logs.empty()) return {};
  const double centre = median_of(logs);
  // A median's standard error is 1.2533 times a mean's. Three of them: the
  // fastest of several variants is the one put to the test, and a margin
  // meant for a single comparison would let one through by luck too often.
  const double error = 1.2533 * scaled_mad(logs, centre) / std::sqrt(static_cast<double>(logs.size()));
  // With 25 rounds and a spread of 0.02, the error is 1.2533 * 0.02 / 5, about 0.005, and the
  // noise about 1.5%, unless min_noise is larger.
  return {std::exp(centre) - 1, std::max(min_noise, std::exp(3 * error) - 1)};
}

std::expected<Verdict, std::string> decide(std::span<const Variant> variants, std::span<const Outcome> outcomes,
                                           unsigned library_default_lanes) {
  Verdict verdict;
  for (std::size_t i = 0; i < variants.size() && i < outcomes.size(); ++i) {
    if (outcomes[i].measured()) verdict.ranking.push_back(i);
  }
  if (verdict.ranking.empty()) return std::unexpected("no one-lane variant gave the known digests");
  // Each variant's paired ratio to the reference, as a logarithm, so that
  // any two compare by the difference of theirs: ranking and comparison
  // then never disagree.
  const auto is_default = [&](std::size_t i) { return variants[i].settings == Settings{}; };
  const auto found = std::ranges::find_if(verdict.ranking, is_default);
  // If the default settings were not measured, the first measured variant serves as reference. The
  // reference itself scores 0.
  const std::size_t reference = found != verdict.ranking.end() ? *found : verdict.ranking.front();
  std::vector<double> score(variants.size());
  for (const std::size_t i : verdict.ranking) {
    score[i] = std::log1p(compare(outcomes[i].rates, outcomes[reference].rates).gap);
  }
  std::ranges::stable_sort(verdict.ranking, std::ranges::greater{}, [&](std::size_t i) { return score[i]; });
  const auto versus = [&](std::size_t a, std::size_t b) {
    // The gap comes from the scores, the noise from the pair's own rates: variants 10% and 5%
    // ahead of the reference are 1.10 / 1.05 - 1, about 4.8%, apart.
    return Comparison{std::expm1(score[a] - score[b]), compare(outcomes[a].rates, outcomes[b].rates).noise};
  };

  // Of the measured variants `keep` admits, the leading one of each `value`
  // is a candidate; the leader's value is chosen unless the candidate at the
  // default is within the noise of it.
  const auto call = [&](auto keep, auto value, unsigned default_value) -> std::optional<Call> {
    std::vector<std::size_t> candidates;
    for (const std::size_t i : verdict.ranking) {
      const auto same = [&](std::size_t c) { return value(variants[c].settings) == value(variants[i].settings); };
      // The ranking runs fastest first, so the first variant seen with a value is the best one for
      // it and later ones are skipped.
      if (keep(variants[i].settings) && std::ranges::none_of(candidates, same)) candidates.push_back(i);
    }
    if (candidates.empty()) return std::nullopt;
    Call c{candidates.front(), candidates.front(), std::nullopt, {}};
    for (const std::size_t i : candidates) {
      const Comparison ahead = versus(c.leader, i);
      // A leader 1% ahead with 1.5% noise yields to the default; one 3% ahead stays chosen.
      if (value(variants[i].settings) == default_value && ahead.gap <= ahead.noise) c.chosen = i;
    }
    if (c.chosen != c.leader) {
      c.rival = c.chosen;
    } else if (candidates.size() > 1) {
      c.rival = candidates[1];
    }
    if (c.rival) c.versus = versus(c.leader, *c.rival);
    return c;
  };

  // BMI2 is settled first, on one-lane variants alone, because batches of several lanes ignore
  // both it and the prefetch mode.
  const auto bmi2 = call([](const Settings& s) { return s.lanes == 1; },
                         [](const Settings& s) { return unsigned{s.bmi2}; }, unsigned{Settings{}.bmi2});
  if (!bmi2) return std::unexpected("no one-lane variant gave the known digests");
  verdict.bmi2 = *bmi2;
  const bool use_bmi2 = variants[bmi2->chosen].settings.bmi2;
  const auto prefetch_of = [](const Settings& s) { return pow::prefetch_number(s.prefetch); };
  // Dereferencing is sound: the variant just chosen for BMI2 passes this filter itself, as the one
  // chosen here passes the lanes filter below.
  verdict.prefetch = *call([&](const Settings& s) { return s.lanes == 1 && s.bmi2 == use_bmi2; }, prefetch_of,
                           prefetch_of(Settings{}));
  const Settings one = variants[verdict.prefetch.chosen].settings;
  const auto lanes_of = [](const Settings& s) { return s.lanes; };
  verdict.lanes = *call([&](const Settings& s) { return s.lanes > 1 || s == one; }, lanes_of, Settings{}.lanes);
  // Prefetch and BMI2 come from the one-lane winner even when a wider batch is chosen.
  verdict.settings = {variants[verdict.lanes.chosen].settings.lanes, one.prefetch, one.bmi2};
  // A context of one lane runs the default kernel unless told otherwise.
  if (library_default_lanes > 0) {
    verdict.library =
        call([](const Settings& s) { return s.lanes > 1 || s == Settings{}; }, lanes_of, library_default_lanes);
  }
  return verdict;
}

Pass run_pass(std::span<const Variant> variants, Seconds budget, const Meter& meter, const Progress& progress,
              unsigned library_default_lanes, const Clock& clock) {
  // Outcomes keep the order of `variants`, including those that fail verification, so indices in
  // the verdict refer to the caller's list.
  Pass pass{std::vector<Outcome>(variants.size()), 0, 0, {}, library_default_lanes, {}};
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (auto checked = verify(variants[i]); !checked) {
      pass.outcomes[i].excluded = "wrong digest: " + checked.error();
    } else {
      ++pass.verified;
    }
  }
  if (pass.verified == 0) {
    pass.verdict = std::unexpected("no variant gives the known digests: nothing to recommend");
    return pass;
  }
  // Only verified variants share the budget, so failed ones do not shorten the slices.
  pass.plan = plan_for(budget, pass.verified);
  pass.rounds = measure(variants, pass.outcomes, pass.plan, meter, progress, clock);
  pass.verdict = decide(variants, pass.outcomes, library_default_lanes);
  if (!pass.verdict) pass.verdict = std::unexpected(pass.verdict.error() + ": nothing to recommend");
  return pass;
}

std::vector<std::string> settings_lines(const Settings& settings) {
  const auto line = [](const char* name, unsigned value) { return std::string(name) + "=" + std::to_string(value); };
  // The first value is capped at 2 while the second carries the full count: four lanes give 2 and
  // 4.
  return {line(veska_lanes, std::min(settings.lanes, 2u)), line(veska_batch_lanes, settings.lanes),
          line(veska_prefetch, pow::prefetch_number(settings.prefetch)), line(veska_bmi2, settings.bmi2 ? 1 : 0)};
}

}  // namespace velpow::tune
