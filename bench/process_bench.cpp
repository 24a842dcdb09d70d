// What a one-shot caller pays beyond the hash: the whole `vel-pow hash`
// process for a legacy and a sandglass header beside the program's own
// start-up (an unknown command word) and one hash of the same header in
// memory already touched; a legacy search as a process beside libargon2 in
// reused memory; and the Python binding's hash_many and imap over legacy
// headers with one thread and with two. Within each benchmark the things
// compared take turns in every iteration, so each ratio comes from the same
// moments of a shared machine.

#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "argon2_reference.hpp"
#include "memory/hugepage.hpp"
#include "pow/kernels.hpp"
#include "pow/known_vectors.hpp"
#include "pow/scratch.hpp"
#include "spawn.hpp"

namespace velpow::bench {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool exited(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The hash command of one header, its start-up, and the same hash in memory
// already touched.
template <class OneHash>
void hash_process(benchmark::State& state, const std::vector<std::uint8_t>& header, const Digest& expected,
                  OneHash&& one_hash) {
  const std::string operand = to_hex(header), line = to_hex(expected) + "\n";
  double start_up = 0, process = 0, reused = 0;
  bool right = true;
  for (auto _ : state) {
    auto start = Clock::now();
    right = exited(run(VEL_POW_BINARY, {"start-up"}), 2) && right;
    start_up += seconds_since(start);
    std::string out;
    start = Clock::now();
    right = exited(run(VEL_POW_BINARY, {"hash", operand}, &out), 0) && out == line && right;
    process += seconds_since(start);
    start = Clock::now();
    right = one_hash(header) == expected && right;
    reused += seconds_since(start);
  }
  if (!right) return state.SkipWithError("a run failed or a digest is wrong");
  const double n = static_cast<double>(state.iterations());
  state.counters["start_up_ms"] = 1e3 * start_up / n;
  state.counters["hash_process_ms"] = 1e3 * process / n;
  state.counters["one_hash_reused_ms"] = 1e3 * reused / n;
  state.counters["process_vs_start_up_plus_hash"] = process / (start_up + reused);
}

void hash_process_legacy(benchmark::State& state) {
  const auto header = legacy_headers(1).front();
  auto memory = pow::Argon2Memory::create();
  if (!memory) return state.SkipWithError("no Argon2 memory");
  hash_process(state, header, Argon2Reference::expected(header),
               [&](const auto& h) { return pow::legacy_argon2id_hash(h, memory->blocks()).value(); });
}
BENCHMARK(hash_process_legacy)->Name("process/hash/legacy")->Unit(benchmark::kMillisecond)->UseRealTime();

void hash_process_sandglass(benchmark::State& state) {
  const known::SandglassVector& vector = known::known_vector("header_148_nonce_0");
  const auto digest = decode_hex(vector.digest_hex);
  Digest expected{};
  if (!digest || digest->size() != expected.size()) return state.SkipWithError("bad known digest");
  std::copy(digest->begin(), digest->end(), expected.begin());
  auto table = hugepage::HugeWords<pow::table_words>::create();
  if (!table) return state.SkipWithError("no table");
  hash_process(state, vector.message, expected, [&](const auto& h) {
    Digest d{};
    pow::sandglass_hash_into(d, h, table->words(), pow::default_kernel);
    return d;
  });
}
BENCHMARK(hash_process_sandglass)->Name("process/hash/sandglass")->Unit(benchmark::kMillisecond)->UseRealTime();

// A legacy search of `nonces` nonces as a process (start-up and its first,
// faulting, pass included) against as many hashes of libargon2 in reused
// 2 MiB-page memory.
void grind_process_legacy(benchmark::State& state) {
  constexpr std::size_t nonces = 16;
  const auto headers = legacy_headers(nonces);
  const std::string zeros(64, '0');
  Argon2Reference reference(true);
  const Digest last = Argon2Reference::expected(headers.back());
  double grind = 0, libargon2 = 0;
  bool right = true;
  for (auto _ : state) {
    std::string out;
    auto start = Clock::now();
    const int status = run(VEL_POW_BINARY, {"grind", to_hex(headers[0]), zeros, "0", std::to_string(nonces), "1"}, &out);
    grind += seconds_since(start);
    right = exited(status, 0) && out == "EXHAUSTED\n" && right;
    start = Clock::now();
    Digest digest{};
    for (const auto& h : headers) digest = reference.hash(h);
    libargon2 += seconds_since(start);
    right = digest == last && right;
  }
  if (!right) return state.SkipWithError("the search failed or a digest is wrong");
  const double hashes = static_cast<double>(state.iterations() * nonces);
  state.counters["grind_hashes_per_s"] = hashes / grind;
  state.counters["libargon2_2MiB_hashes_per_s"] = hashes / libargon2;
  state.counters["grind_vs_libargon2_2MiB"] = libargon2 / grind;
}
BENCHMARK(grind_process_legacy)->Name("process/grind/legacy")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// One interpreter for the whole benchmark, as a node keeps one: each input
// line names a call and a thread count, each output line is the digests.
constexpr const char* binding_script = R"(
import sys, velpow
headers = [bytes.fromhex(h) for h in sys.argv[1:]]
calls = {"hash_many": velpow.hash_many, "imap": lambda h, threads: list(velpow.imap(h, threads=threads))}
for line in sys.stdin:
    call, threads = line.split()
    print("".join(d.hex() for d in calls[call](headers, threads=int(threads))), flush=True)
)";

void binding_legacy(benchmark::State& state, const char* call) {
  constexpr std::size_t count = 16;
  const auto headers = legacy_headers(count);
  std::vector<std::string> args = {"-c", binding_script};
  std::string expected;
  for (const auto& h : headers) {
    args.push_back(to_hex(h));
    expected += to_hex(Argon2Reference::expected(h));
  }
  Spawned python(VELPOW_PYTHON3, args, {"PYTHONPATH=" VELPOW_PYTHON_DIR, "VELPOW_LIBRARY=" VELPOW_LIBRARY_FILE}, true);
  const auto round = [&](int threads) {
    python.write_line(std::string(call) + " " + std::to_string(threads));
    return python.read_line() == expected;
  };
  // The calling thread's context is made by its first call and kept.
  if (!round(1) || !round(2)) return state.SkipWithError("the binding gave other digests, or none");
  double one = 0, two = 0;
  bool right = true;
  for (auto _ : state) {
    auto start = Clock::now();
    right = round(1) && right;
    one += seconds_since(start);
    start = Clock::now();
    right = round(2) && right;
    two += seconds_since(start);
  }
  if (!right) return state.SkipWithError("the binding gave other digests, or none");
  const double headers_hashed = static_cast<double>(state.iterations() * count);
  state.counters["threads_1_ms_per_header"] = 1e3 * one / headers_hashed;
  state.counters["threads_2_ms_per_header"] = 1e3 * two / headers_hashed;
  state.counters["threads_2_speedup"] = one / two;
}
BENCHMARK_CAPTURE(binding_legacy, hash_many, "hash_many")
    ->Name("binding/legacy/hash_many")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(binding_legacy, imap, "imap")
    ->Name("binding/legacy/imap")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

}  // namespace
}  // namespace velpow::bench
