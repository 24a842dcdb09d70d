// One lane against two: the grind's hash rate with and without the two-lane
// batch, over the scratch the grind itself uses. Compare the two rates of one
// run; the machine's absolute speed says nothing.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "grind/hugepage.hpp"
#include "pow/sandglass.hpp"
#include "pow/tuning.hpp"
#include "vectors.hpp"

namespace {

using velpow::Digest;
using velpow::testing::fork_header;

// Nonce n's digest by the one-lane reference, for checking each timed loop.
Digest reference_digest(std::uint32_t nonce) {
  std::vector<std::uint32_t> table(velpow::pow::table_words);
  Digest out{};
  velpow::pow::sandglass_hash_into(out, fork_header(148, nonce), table);
  return out;
}

void BM_SandglassOneLane(benchmark::State& state) {
  auto buffer = velpow::hugepage::HugeBuffer::create(velpow::pow::table_words);
  auto header = fork_header(148);
  Digest out{};
  std::uint32_t nonce = 0;
  for (auto _ : state) {
    header = fork_header(148, nonce++);
    velpow::pow::sandglass_hash_into(out, header, buffer.words());
    benchmark::DoNotOptimize(out);
  }
  if (out != reference_digest(nonce - 1)) state.SkipWithError("one-lane digest differs from the reference");
  state.counters["hashes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SandglassOneLane)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SandglassTwoLanes(benchmark::State& state) {
  auto buffer = velpow::hugepage::HugeBuffer::create(velpow::tuning::batch_scratch_words);
  std::array<std::vector<std::uint8_t>, 2> headers;
  std::array<Digest, 2> out{};
  std::uint32_t nonce = 0;
  for (auto _ : state) {
    headers = {fork_header(148, nonce), fork_header(148, nonce + 1)};
    nonce += 2;
    out = velpow::tuning::sandglass_hash_batch({headers[0], headers[1]}, buffer.words());
    benchmark::DoNotOptimize(out);
  }
  if (out[0] != reference_digest(nonce - 2) || out[1] != reference_digest(nonce - 1)) {
    state.SkipWithError("two-lane digest differs from the reference");
  }
  state.counters["hashes_per_second"] =
      benchmark::Counter(2.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SandglassTwoLanes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
