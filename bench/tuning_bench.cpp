// One lane against two and three: the grind's hash rate with and without the
// two-lane batch, each over the scratch the grind itself uses, and the
// three-lane batch a library context runs where the core's second-level
// cache holds three tables. Only the ratios of the rates of one run mean
// anything; the machine is shared.
//
// Rates are per second of the benchmark thread's CPU time, so that time spent
// descheduled by other load on the machine does not count against either side.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "memory/hugepage.hpp"
#include "pow/cpu_features.hpp"
#include "pow/header.hpp"
#include "pow/kernels.hpp"
#include "pow/known_vectors.hpp"
#include "pow/lanes.hpp"
#include "pow/sandglass_phases.hpp"
#include "pow/tuning.hpp"

namespace {

using velpow::Digest;
using velpow::to_hex;

// The grind's first batch: nonces 0 and 1 of the 148-byte fork-height header,
// whose digests are known. Every fill rewrites the whole table, so hashing the
// same two nonces over and over costs what fresh nonces would.
const std::string nonce_0_digest = velpow::known::known_digest("header_148_nonce_0");
const std::string nonce_1_digest = velpow::known::known_digest("header_148_nonce_1");

void report_rate(benchmark::State& state, std::size_t hashes_per_iteration) {
  state.counters["hashes_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * hashes_per_iteration), benchmark::Counter::kIsRate);
}

void BM_SandglassOneLane(benchmark::State& state) {
  auto buffer = velpow::hugepage::HugeWords<velpow::pow::table_words>::create().value();
  velpow::pow::Header header{};
  std::ranges::copy(velpow::known::fork_header(velpow::pow::header_bytes), header.begin());
  Digest out{};
  std::uint32_t nonce = 0;
  for (auto _ : state) {
    nonce ^= 1;
    velpow::pow::write_nonce(header, nonce);
    velpow::pow::sandglass_hash_into(out, header, buffer.words(), velpow::pow::default_kernel);
    benchmark::DoNotOptimize(out);
  }
  if (to_hex(out) != (nonce == 0 ? nonce_0_digest : nonce_1_digest)) {
    state.SkipWithError("one-lane digest differs from the known digest");
  }
  report_rate(state, 1);
}
BENCHMARK(BM_SandglassOneLane)->Unit(benchmark::kMillisecond);

void BM_SandglassTwoLanes(benchmark::State& state) {
  auto buffer = velpow::hugepage::HugeWords<velpow::tuning::batch_scratch_words>::create().value();
  const auto lane0 = velpow::known::fork_header(velpow::pow::header_bytes, 0);
  const auto lane1 = velpow::known::fork_header(velpow::pow::header_bytes, 1);
  std::array<Digest, 2> out{};
  for (auto _ : state) {
    out = velpow::tuning::sandglass_hash_batch({lane0, lane1}, buffer.words());
    benchmark::DoNotOptimize(out);
  }
  if (to_hex(out[0]) != nonce_0_digest || to_hex(out[1]) != nonce_1_digest) {
    state.SkipWithError("two-lane digests differ from the known digests");
  }
  report_rate(state, 2);
}
BENCHMARK(BM_SandglassTwoLanes)->Unit(benchmark::kMillisecond);

// Nonces 0, 1 and 0 again: two known digests, one of them in two lanes.
void BM_SandglassThreeLanes(benchmark::State& state) {
  auto buffer = velpow::hugepage::HugeWords<3 * velpow::pow::table_words>::create().value();
  const auto nonce0 = velpow::known::fork_header(velpow::pow::header_bytes, 0);
  const auto nonce1 = velpow::known::fork_header(velpow::pow::header_bytes, 1);
  std::array<Digest, 3> out{};
  for (auto _ : state) {
    out = velpow::pow::lanes::sandglass_hash_lanes<3>({nonce0, nonce1, nonce0}, buffer.words());
    benchmark::DoNotOptimize(out);
  }
  if (to_hex(out[0]) != nonce_0_digest || to_hex(out[1]) != nonce_1_digest || to_hex(out[2]) != nonce_0_digest) {
    state.SkipWithError("three-lane digests differ from the known digests");
  }
  state.SetLabel(std::to_string(velpow::pow::cpu::l2_cache_bytes() / 1024) + " KiB L2: a context takes " +
                 std::to_string(velpow::pow::lanes::lanes_for_l2(velpow::pow::cpu::l2_cache_bytes())) + " lanes");
  report_rate(state, 3);
}
BENCHMARK(BM_SandglassThreeLanes)->Unit(benchmark::kMillisecond);

}  // namespace
