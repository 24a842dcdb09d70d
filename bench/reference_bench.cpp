// The independent reference kernel at each lane count, on one core and with
// one pinned thread on every core at once (rates summed), so that the
// product's figures have a yardstick from the same run.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pow/known_vectors.hpp"
#include "pow/sandglass.hpp"
#include "reference.hpp"

namespace velpow::bench {
namespace {

// Lanes alternate between nonces 0 and 1 of the fork-height header, whose
// digests are known.
void reference_rate(benchmark::State& state, std::size_t lanes) {
  if (state.threads() > 1) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(state.thread_index(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return state.SkipWithError("cannot pin the thread");
  }
  const std::vector<std::vector<std::uint8_t>> nonces = {known::fork_header(148, 0), known::fork_header(148, 1)};
  const std::string known[] = {known::known_digest("header_148_nonce_0"), known::known_digest("header_148_nonce_1")};
  std::vector<std::span<const std::uint8_t>> messages;
  for (std::size_t k = 0; k < lanes; ++k) messages.emplace_back(nonces[k % 2]);
  std::vector<std::uint32_t> scratch(lanes * pow::table_words);
  std::vector<Digest> out(lanes);
  for (auto _ : state) {
    reference_hash(messages, scratch, out);
    benchmark::DoNotOptimize(out.data());
  }
  for (std::size_t k = 0; k < lanes; ++k) {
    if (to_hex(out[k]) != known[k % 2]) return state.SkipWithError(("lane " + std::to_string(k) + " wrong").c_str());
  }
  state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(state.iterations() * lanes),
                                                  benchmark::Counter::kIsRate);
}

const bool registered = [] {
  const int cores = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  for (const std::size_t lanes : reference_lanes) {
    benchmark::RegisterBenchmark(("reference/" + std::to_string(lanes)).c_str(), reference_rate, lanes)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Threads(1)
        ->Threads(cores);
  }
  return true;
}();

}  // namespace
}  // namespace velpow::bench
