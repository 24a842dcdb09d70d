// Hash rate of each one-lane kernel on a full-length header, side by side, so
// the prefetch modes and BMI2 can be compared as ratios from one run.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pow/cpu_features.hpp"
#include "pow/kernels.hpp"
#include "vectors.hpp"

namespace velpow::pow {
namespace {

const testing::SandglassVector& full_header() {
  for (const auto& v : testing::sandglass_vectors()) {
    if (v.message.size() == 148) return v;
  }
  std::abort();  // the shared table always holds a 148-byte header
}

void kernel_hash_rate(benchmark::State& state, const KernelVariant* variant) {
  if (variant->bmi2 && !cpu::processor_has_bmi2()) {
    state.SkipWithError("this processor lacks BMI2 (with usable AVX on Intel)");
    return;
  }
  const testing::SandglassVector& vector = full_header();
  testing::Table table;
  Digest out{};
  for (auto _ : state) {
    variant->hash(out, vector.message, table);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  // The last digest stands for the loop: every iteration hashed the same header.
  if (to_hex(out) != vector.digest_hex) {
    state.SkipWithError(("wrong digest " + to_hex(out)).c_str());
    return;
  }
  state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

const bool registered = [] {
  for (const KernelVariant& variant : kernel_variants) {
    benchmark::RegisterBenchmark(("kernel/" + std::string(variant.name)).c_str(), kernel_hash_rate, &variant)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace velpow::pow
