// One lane against every batch width: the grind's hash rate with one lane
// and with its batches, each over the scratch the grind itself uses; the
// library's contexts run the same batches. Only the ratios of the rates of
// one run mean anything; the machine is shared.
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

// Every batch width: nonces 0 and 1 alternating, both known digests. The
// label names the width a library context takes on this processor.
template <std::size_t N>
void BM_SandglassLanes(benchmark::State& state) {
  auto buffer = velpow::hugepage::HugeWords<velpow::tuning::scratch_words<N>>::create().value();
  const auto nonce0 = velpow::known::fork_header(velpow::pow::header_bytes, 0);
  const auto nonce1 = velpow::known::fork_header(velpow::pow::header_bytes, 1);
  velpow::tuning::LaneMessages<N> messages;
  for (std::size_t k = 0; k < N; ++k) messages[k] = k % 2 == 0 ? nonce0 : nonce1;
  std::array<Digest, N> out{};
  for (auto _ : state) {
    out = velpow::tuning::sandglass_hash_batch<N>(messages, buffer.words());
    benchmark::DoNotOptimize(out);
  }
  for (std::size_t k = 0; k < N; ++k) {
    if (to_hex(out[k]) != (k % 2 == 0 ? nonce_0_digest : nonce_1_digest)) {
      state.SkipWithError("batch digests differ from the known digests");
    }
  }
  const std::size_t l2 = velpow::pow::cpu::l2_cache_bytes();
  state.SetLabel(std::to_string(l2 / 1024) + " KiB L2: a context takes " +
                 std::to_string(velpow::tuning::lanes_for_l2(l2)) + " lanes");
  report_rate(state, N);
}
#define VELPOW_BENCH_LANES(N) BENCHMARK(BM_SandglassLanes<N>)->Unit(benchmark::kMillisecond);
VELPOW_TUNING_LANE_COUNTS(VELPOW_BENCH_LANES)
#undef VELPOW_BENCH_LANES

}  // namespace
