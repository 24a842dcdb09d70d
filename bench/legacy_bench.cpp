// One legacy hash in memory that is already touched, as a search and a
// library context compute every hash after their first: the grind's path
// (the core's Argon2 memory), the library's (velpow_hash on a context), and
// libargon2 on its own with reused memory on 2 MiB and on 4 KiB pages. The
// four take turns within each iteration, so that their ratios come from the
// same moments of a shared machine; each ratio is the reference's time over
// the path's (above 1: the path is faster).

#include <velpow.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <functional>

#include "argon2_reference.hpp"
#include "pow/scratch.hpp"

namespace velpow::bench {
namespace {

using Clock = std::chrono::steady_clock;

void legacy_one_hash(benchmark::State& state) {
  const auto headers = legacy_headers(4);
  std::vector<Digest> expected;
  for (const auto& h : headers) expected.push_back(Argon2Reference::expected(h));
  Argon2Reference huge(true), small(false);
  auto memory = pow::Argon2Memory::create();
  if (!memory) return state.SkipWithError("no Argon2 memory");
  velpow_ctx* ctx = nullptr;
  if (velpow_ctx_new(&ctx, VELPOW_RESERVE_LEGACY) != VELPOW_OK) return state.SkipWithError("velpow_ctx_new failed");

  const std::array<const char*, 4> names = {"libargon2_2MiB", "libargon2_4KiB", "grind", "library"};
  const std::array<std::function<Digest(std::span<const std::uint8_t>)>, 4> paths = {
      [&](auto h) { return huge.hash(h); },
      [&](auto h) { return small.hash(h); },
      [&](auto h) { return pow::legacy_argon2id_hash(h, memory->blocks()).value(); },
      [&](auto h) {
        Digest d{};
        if (velpow_hash(ctx, h.data(), h.size(), d.data()) != VELPOW_OK) d = {};
        return d;
      },
  };
  std::array<double, 4> seconds{};
  std::size_t k = 0;
  bool right = true;
  for (auto _ : state) {
    const auto& header = headers[k % headers.size()];
    for (std::size_t p = 0; p < paths.size(); ++p) {
      const auto start = Clock::now();
      const Digest digest = paths[p](header);
      seconds[p] += std::chrono::duration<double>(Clock::now() - start).count();
      right = right && digest == expected[k % headers.size()];
    }
    ++k;
  }
  velpow_ctx_free(ctx);
  if (!right) return state.SkipWithError("a digest differs from libargon2's");
  const double n = static_cast<double>(state.iterations());
  for (std::size_t p = 0; p < paths.size(); ++p) state.counters[std::string(names[p]) + "_ms"] = 1e3 * seconds[p] / n;
  state.counters["grind_vs_libargon2_2MiB"] = seconds[0] / seconds[2];
  state.counters["library_vs_libargon2_2MiB"] = seconds[0] / seconds[3];
}
BENCHMARK(legacy_one_hash)->Name("legacy/one_hash")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace velpow::bench
