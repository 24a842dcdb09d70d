// libvelpow as a verifying node uses it, through the shared library: a batch
// against one call per header, one thread against two with a context each,
// and the page faults of a reused context. Only ratios within one run mean
// anything; the machine is shared.

#include <velpow.h>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vectors.hpp"

namespace {

constexpr std::size_t batch_headers = 64;

// 64 sandglass headers of a chain segment: the grind's header, nonces 0..63.
std::vector<std::vector<std::uint8_t>> chain_segment() {
  std::vector<std::vector<std::uint8_t>> headers;
  for (std::uint32_t n = 0; n < batch_headers; ++n) headers.push_back(velpow::testing::fork_header(148, n));
  return headers;
}

std::string hex(const std::uint8_t* digest) { return velpow::to_hex({digest, VELPOW_DIGEST_BYTES}); }

// Nonces 0 and 1 have known digests; a fast wrong path cannot pass.
bool known_digests_hold(const std::vector<std::uint8_t>& digests) {
  return hex(digests.data()) == velpow::testing::sandglass_vectors()[2].digest_hex &&
         hex(digests.data() + VELPOW_DIGEST_BYTES) == velpow::testing::sandglass_vectors()[3].digest_hex;
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

void report(benchmark::State& state, std::size_t headers_per_iteration) {
  state.counters["headers_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * headers_per_iteration), benchmark::Counter::kIsRate);
}

// One velpow_hash per header; faults are counted after the first round, which
// is the one allowed to fault in the scratch.
void BM_ApiHashOneByOne(benchmark::State& state) {
  const auto headers = chain_segment();
  velpow_ctx* ctx = nullptr;
  if (velpow_ctx_new(&ctx, 0) != VELPOW_OK) return state.SkipWithError("velpow_ctx_new failed");
  std::vector<std::uint8_t> digests(VELPOW_DIGEST_BYTES * batch_headers);
  for (std::size_t i = 0; i < 2; ++i) velpow_hash(ctx, headers[i].data(), headers[i].size(), &digests[i * 32]);
  const long faults_before = minor_faults();
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch_headers; ++i) {
      velpow_hash(ctx, headers[i].data(), headers[i].size(), &digests[i * VELPOW_DIGEST_BYTES]);
    }
    benchmark::DoNotOptimize(digests.data());
  }
  state.counters["page_faults"] = static_cast<double>(minor_faults() - faults_before);
  if (!known_digests_hold(digests)) state.SkipWithError("digests differ from the known digests");
  velpow_ctx_free(ctx);
  report(state, batch_headers);
}
BENCHMARK(BM_ApiHashOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same headers as one batch; with more than one thread, each thread has
// its own context and its own copy of the work.
void BM_ApiHashMany(benchmark::State& state) {
  const auto headers = chain_segment();
  std::vector<const std::uint8_t*> pointers;
  std::vector<std::size_t> lens;
  for (const auto& h : headers) {
    pointers.push_back(h.data());
    lens.push_back(h.size());
  }
  velpow_ctx* ctx = nullptr;
  if (velpow_ctx_new(&ctx, 0) != VELPOW_OK) return state.SkipWithError("velpow_ctx_new failed");
  std::vector<std::uint8_t> digests(VELPOW_DIGEST_BYTES * batch_headers);
  velpow_hash_many(ctx, pointers.data(), lens.data(), 2, digests.data(), nullptr);
  const long faults_before = minor_faults();
  for (auto _ : state) {
    velpow_hash_many(ctx, pointers.data(), lens.data(), batch_headers, digests.data(), nullptr);
    benchmark::DoNotOptimize(digests.data());
  }
  state.counters["page_faults"] = benchmark::Counter(static_cast<double>(minor_faults() - faults_before),
                                                     benchmark::Counter::kAvgThreads);
  if (!known_digests_hold(digests)) state.SkipWithError("digests differ from the known digests");
  const std::size_t lanes = velpow_ctx_lanes(ctx);
  velpow_ctx_free(ctx);
  if (state.threads() == 1) state.SetLabel(std::to_string(lanes) + " lanes");
  report(state, batch_headers);
}
BENCHMARK(BM_ApiHashMany)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2);

}  // namespace
