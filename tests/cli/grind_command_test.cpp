// The grind command as a controlling program meets it: operands, environment,
// the lines on standard output and error, and the exit status.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <numeric>

#include "emulation.hpp"
#include "pow/tuning.hpp"
#include "process.hpp"

namespace velpow::testing {
namespace {

const std::string zeros_target(64, '0');
const std::string ones_target(64, 'f');

// A 148-byte header at `height`, with the nonce field at bytes 112..115.
std::string header_hex(const std::string& height_hex = "0000830e", const std::string& nonce_hex = "00000000") {
  return height_hex + std::string(216, '0') + nonce_hex + std::string(64, '0');
}

std::string nonce_hex(std::uint32_t nonce) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", nonce);
  return text;
}

// What the hash command says the header with this nonce hashes to.
std::string digest_of(std::uint32_t nonce, const std::string& height_hex = "0000830e") {
  const Outcome o = run({.args = {"hash", header_hex(height_hex, nonce_hex(nonce))}});
  EXPECT_EQ(o.exit_code, 0);
  return o.out.substr(0, 64);
}

// Standard error of a search that hashed: nothing but the HASHRATE lines that
// any search lasting a second writes (how many depends on the machine's pace).
::testing::AssertionResult only_hashrate_lines(const std::string& err) {
  if (!err.empty() && !err.ends_with('\n')) return ::testing::AssertionFailure() << "unfinished line in " << err;
  for (const std::string& line : lines(err)) {
    if (!line.starts_with("HASHRATE ")) return ::testing::AssertionFailure() << "unexpected line: " << line;
  }
  return ::testing::AssertionSuccess();
}

// Five Argon2id hashes at throttle 0 each pause for up to a second after
// hashing: a search of about five seconds.
constexpr std::chrono::seconds throttled_argon2id_deadline{20};

Outcome grind(std::vector<std::string> operands, std::map<std::string, std::optional<std::string>> env = {},
              std::optional<std::string> input = std::nullopt) {
  operands.insert(operands.begin(), "grind");
  return run({.args = operands, .env = env}, input);
}

TEST(GrindCommand, WrongOperandCountIsAUsageError) {
  const std::string h = header_hex();
  for (const auto& operands : {std::vector<std::string>{h, zeros_target, "0", "1"},
                               std::vector<std::string>{h, zeros_target, "0", "1", "1", "1", "extra"},
                               std::vector<std::string>{}}) {
    const Outcome o = grind(operands);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_TRUE(o.err.starts_with("usage:\n")) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

TEST(GrindCommand, ValidatesInOrderAndReportsTheFirstFault) {
  const std::string h = header_hex();
  const std::string short_header = h.substr(2);  // 147 bytes
  struct Case {
    std::vector<std::string> operands;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  };
  const Case cases[] = {
      {{"zz", "xx", "0", "1", "1"}, {}, "invalid hex char: 'z'"},
      {{h, "xx", "0", "1", "1"}, {}, "invalid hex char: 'x'"},
      {{h, zeros_target.substr(2), "a", "1", "1"}, {}, "target must be 32 bytes (64 hex chars), got 31 bytes"},
      {{h, zeros_target, " x ", "b", "1"}, {}, R"(invalid start: "x")"},
      {{h, zeros_target, "4294967297", "b", "1"}, {}, "start=4294967297 exceeds 2^32"},
      {{h, zeros_target, "0", "-1", "1"}, {}, R"(invalid end: "-1")"},
      {{h, zeros_target, "5", "4", "x"}, {}, "start (5) > end (4)"},
      {{h, zeros_target, "0", "1", "0,5"}, {{"VESKA_CPU", ""}}, R"(invalid throttle: "0,5")"},
      {{h, zeros_target, "0", "1", "1"}, {{"VESKA_CPU", ""}}, "invalid VESKA_CPU"},
      {{h, zeros_target, "0", "1", "1", "1"}, {{"VESKA_CPU", " 1"}}, "invalid VESKA_CPU"},
      {{h, zeros_target, "0", "1", "1"}, {{"VESKA_CPU", "-1"}}, "invalid VESKA_CPU"},
      {{h, zeros_target, "0", "1", "1"}, {{"VESKA_CPU", "99999999999999999999"}}, "invalid VESKA_CPU"},
      {{h, zeros_target, "0", "1", "1"}, {{"VESKA_CPU", "65536"}}, "VESKA_CPU out of range"},
      {{h, zeros_target, "0", "1", "1"}, {{"VESKA_CPU", "65535"}},
       "CPU 65535 affinity failed: Invalid argument (os error 22)"},
      {{short_header, zeros_target, "0", "1", "1"}, {{"VESKA_CPU", "x"}}, "invalid VESKA_CPU"},
      {{short_header, zeros_target, "0", "1", "1"}, {}, "header must be 148 bytes, got 147"},
      {{h + "00", zeros_target, "0", "0", "1"}, {{"VESKA_CPU", "0"}}, "header must be 148 bytes, got 149"},
  };
  for (const Case& c : cases) {
    const Outcome o = grind(c.operands, c.env);
    EXPECT_EQ(o.exit_code, 1) << c.err;
    EXPECT_EQ(o.err, "error: " + c.err + "\n");
    EXPECT_EQ(o.out, "");
  }
}

// The hash command's digests decide which nonces the search must report.
class GrindSolutions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (std::uint32_t nonce = 0; nonce < 8; ++nonce) digests.push_back(digest_of(nonce));
    std::vector<std::string> sorted = digests;
    std::sort(sorted.begin(), sorted.end());
    target = sorted[4];  // four nonces below it, and one equal to it
  }
  static std::vector<std::string> expected_solutions() {
    std::vector<std::string> lines;
    for (std::uint32_t nonce = 0; nonce < digests.size(); ++nonce) {
      if (digests[nonce] < target) lines.push_back("SOLVED " + std::to_string(nonce) + " " + digests[nonce]);
    }
    return lines;
  }
  static inline std::vector<std::string> digests;
  static inline std::string target;
};

// Which lines a search writes, for ranges, targets, flags and lane counts.
TEST_F(GrindSolutions, ReportsWhatItsRangeHolds) {
  const std::vector<std::string> below = expected_solutions();
  ASSERT_EQ(below.size(), 4u);
  std::vector<std::string> all_below = below;
  all_below.push_back("EXHAUSTED");

  const auto equal = std::find(digests.begin(), digests.end(), target) - digests.begin();
  const std::string nonce = std::to_string(equal);
  const std::string next = std::to_string(equal + 1);
  // One more in the last byte (carrying as needed) makes it a solution.
  std::string above = target;
  for (auto i = above.size(); i-- > 0;) {
    if (above[i] == 'f') {
      above[i] = '0';
      continue;
    }
    above[i] = above[i] == '9' ? 'a' : static_cast<char>(above[i] + 1);
    break;
  }

  // A pair of nonces where only the second one (lane 1) is below the first's digest.
  std::uint32_t w = 0;
  while (w + 1 < digests.size() && !(digests[w + 1] < digests[w])) w += 2;
  ASSERT_LT(w + 1, digests.size()) << "no pair of digests falls in this order";

  const std::string legacy = "0000830d";
  const std::string h = header_hex();
  struct Case {
    std::string what;
    std::vector<std::string> operands;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> out;
    bool hashes = true;  // false: not one hash, so not one line on standard error
  };
  const Case cases[] = {
      {"continuous: exactly the nonces below the target, in order", {h, target, "0", "8", "1", " True "}, {},
       all_below},
      {"not continuous (0): the first solution only", {h, target, "0", "8", "1", "0"}, {}, {below.front()}},
      {"not continuous (yes)", {h, target, "0", "8", "1", "yes"}, {}, {below.front()}},
      {"not continuous (false)", {h, target, "0", "8", "1", "false"}, {}, {below.front()}},
      {"a digest equal to the target is no solution", {h, target, nonce, next, "1"}, {}, {"EXHAUSTED"}},
      {"one below the target is", {h, above, nonce, next, "1"}, {}, {"SOLVED " + nonce + " " + target}},
      // Two lanes change the pace, never what is reported; kernel settings
      // have no say on the two-lane path.
      {"one lane", {h, target, "0", "8", "1", "1"}, {{"VESKA_LANES", "1"}}, all_below},
      {"two lanes", {h, target, "0", "8", "1", "1"},
       {{"VESKA_LANES", "+02"}, {"VESKA_PREFETCH", "3"}, {"VESKA_BMI2", "1"}}, all_below},
      {"two lanes, both solve: the lower nonce only", {h, ones_target, "0", "2", "1"}, {{"VESKA_LANES", "2"}},
       {"SOLVED 0 " + digests[0]}},
      {"two lanes, only lane 1 solves: its nonce", {h, digests[w], std::to_string(w), std::to_string(w + 2), "1"},
       {{"VESKA_LANES", "2"}}, {"SOLVED " + std::to_string(w + 1) + " " + digests[w + 1]}},
      {"two lanes, an odd range: the last nonce once", {h, ones_target, "5", "8", "1", "1"}, {{"VESKA_LANES", "2"}},
       {"SOLVED 5 " + digests[5], "SOLVED 6 " + digests[6], "SOLVED 7 " + digests[7], "EXHAUSTED"}},
      {"the last 32-bit nonce", {h, ones_target, "4294967295", "4294967296", "1"}, {},
       {"SOLVED 4294967295 " + digest_of(0xFFFFFFFF)}},
      // The lane count is a sandglass setting: the legacy hash takes one nonce at a time.
      {"a legacy height grinds with Argon2id", {header_hex(legacy), ones_target, "6", "8", "1", "1"},
       {{"VESKA_LANES", "2"}}, {"SOLVED 6 " + digest_of(6, legacy), "SOLVED 7 " + digest_of(7, legacy), "EXHAUSTED"}},
      {"an empty range at 0 is exhausted at once", {h, ones_target, "0", "0", "0.05"}, {{"VESKA_CPU", "+0"}},
       {"EXHAUSTED"}, false},
      {"an empty range at 2^32 too", {h, ones_target, "4294967296", "4294967296", "0.05"}, {{"VESKA_CPU", "+0"}},
       {"EXHAUSTED"}, false},
  };
  for (const Case& c : cases) {
    const Outcome o = grind(c.operands, c.env);
    EXPECT_EQ(o.exit_code, 0) << c.what;
    std::string expected;
    for (const std::string& line : c.out) expected += line + "\n";
    EXPECT_EQ(o.out, expected) << c.what;
    if (c.hashes) {
      EXPECT_TRUE(only_hashrate_lines(o.err)) << c.what;
    } else {
      EXPECT_EQ(o.err, "") << c.what;
    }
  }
}

// VESKA_BATCH_LANES widens the batch and changes nothing a controller sees
// but the pace: for every width built, the lines of the two-lane grind, also
// when VESKA_LANES asks for one lane. The ranges put solutions in every lane,
// end inside a batch (also at 2^32), and stop at a first solution.
TEST_F(GrindSolutions, WiderBatchesWriteWhatTwoLanesWrite) {
  const std::string h = header_hex();
  const std::vector<std::vector<std::string>> searches = {
      {h, target, "0", "8", "1", "1"},
      {h, target, "0", "8", "1"},
      {h, target, "1", "8", "1"},
      {h, ones_target, "4294967293", "4294967296", "1", "1"},
      {h, ones_target, "4294967294", "4294967296", "1"},
  };
  for (const auto& operands : searches) {
    const Outcome two = grind(operands, {{"VESKA_LANES", "2"}});
    ASSERT_EQ(two.exit_code, 0);
    ASSERT_FALSE(two.out.empty());
    for (std::size_t lanes = 3; lanes <= tuning::max_lanes; ++lanes) {
      const std::string what = std::to_string(lanes) + " lanes, " + operands[1].substr(0, 8) + " " + operands[2] +
                               " " + operands[3] + (operands.size() > 5 ? " continuous" : "");
      const Outcome wide = grind(operands, {{"VESKA_BATCH_LANES", std::to_string(lanes)}, {"VESKA_LANES", "1"}});
      EXPECT_EQ(wide.exit_code, 0) << what;
      EXPECT_EQ(wide.out, two.out) << what;
      EXPECT_TRUE(only_hashrate_lines(wide.err)) << what;
    }
  }
}

TEST(GrindCommand, RefusedHugePageMappingStillGrindsSilently) {
  if (under_emulation()) GTEST_SKIP() << no_seccomp_under_emulation;
  const std::vector<std::string> args{"grind", header_hex(), ones_target, "0", "3", "1", "1"};
  const Outcome mapped = run({.args = args});
  const Outcome heap = run({.args = args, .refused_mmap_lengths = {0x480000, 0x500000}});
  EXPECT_EQ(heap.exit_code, 0);
  EXPECT_TRUE(only_hashrate_lines(heap.err));
  EXPECT_EQ(heap.out, mapped.out);
  EXPECT_EQ(lines(heap.out).size(), 4u);
}

TEST(GrindCommand, ControlLinesProduceNoOutput) {
  const std::string input = "THROTTLE 0.5\nTHROTTLE x\nthrottle 1\n\xff\xfe\nTHROTTLE 2\r\nTHROTTLE 1";
  // A non-blocking standard input often has nothing to read yet: no reason to stop.
  for (const std::vector<int>& nonblocking : {std::vector<int>{}, std::vector<int>{STDIN_FILENO}}) {
    const Outcome o =
        run({.args = {"grind", header_hex(), ones_target, "0", "2", "1", "1"}, .nonblocking_fds = nonblocking}, input);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_TRUE(only_hashrate_lines(o.err));
    EXPECT_EQ(lines(o.out), (std::vector<std::string>{"SOLVED 0 " + digest_of(0), "SOLVED 1 " + digest_of(1),
                                                      "EXHAUSTED"}));
  }
}

// The sum of the counts of the next `reports` HASHRATE lines.
std::uint64_t hashes_reported(Child& child, int reports) {
  std::uint64_t total = 0;
  for (int i = 0; i < reports; ++i) {
    const std::optional<std::string> line = child.read_stderr_line();
    if (!line || !line->starts_with("HASHRATE ")) {
      ADD_FAILURE() << "expected a HASHRATE line, got " << line.value_or("the end of standard error");
      return total;
    }
    total += std::stoull(line->substr(9));
  }
  return total;
}

// The pace falls twentyfold at throttle 0.05, whatever the speed of the
// machine, since every pause is measured against the hashing before it. The
// windows are the program's own one-second reports, so nothing here sleeps.
TEST(GrindCommand, ThrottleLineOnStandardInputSlowsARunningSearch) {
#ifdef __SANITIZE_THREAD__
  // Instrumented, one batch hashes for longer than the longest pause (1 s)
  // can stretch twentyfold.
  GTEST_SKIP() << "a ThreadSanitizer build hashes too slowly for the pause to show its ratio";
#endif
  struct Case {
    const char* what;
    std::string before_start;  // already in the pipe when the search starts
    std::vector<int> nonblocking;
    std::string command;       // what the test writes to turn the throttle down
  };
  const Case cases[] = {
      {"one line", "", {}, "THROTTLE 0.05\n"},
      // The first piece is read, then the thread waits for more in poll,
      // then the rest arrives: the line must have been kept.
      {"non-blocking input, the line in two pieces", "THROTTLE 0.0", {STDIN_FILENO}, "5\n"},
  };
  bool skipped_a_case = false;
  for (const Case& c : cases) {
    if (!c.nonblocking.empty() && under_emulation()) {
      skipped_a_case = true;  // it learns of the wait in poll through seccomp
      continue;
    }
    Child child({.args = {"grind", header_hex(), zeros_target, "0", "4294967296", "1"},
                 .stdin_preload = c.before_start,
                 .nonblocking_fds = c.nonblocking,
                 .intercept_polls = !c.nonblocking.empty()});
    if (!c.nonblocking.empty()) {
      ASSERT_TRUE(child.await_poll()) << c.what;
    }
    hashes_reported(child, 1);  // the first report includes the start-up
    const std::uint64_t full = hashes_reported(child, 2);
    ASSERT_TRUE(child.write_stdin(c.command)) << c.what;
    hashes_reported(child, 1);  // the second in which the command came
    const std::uint64_t throttled = hashes_reported(child, 2);
    EXPECT_LT(3 * throttled, full) << c.what << ": " << full << " hashes at throttle 1, " << throttled
                                   << " after the command";
  }
  if (skipped_a_case) GTEST_SKIP() << "the case of non-blocking input: " << no_seccomp_under_emulation;
}

// A writer that never sends a newline: the control thread keeps only the
// start of the line, so the search goes on under an address-space limit.
TEST(GrindCommand, EndlessInputLineDoesNotStopTheSearch) {
#ifdef VELPOW_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  if (under_emulation()) GTEST_SKIP() << no_address_space_limit_under_emulation;
  const std::vector<std::string> args{"grind", header_hex(), ones_target, "0", "16", "1", "1"};
  const Outcome reference = run({.args = args});
  ASSERT_EQ(lines(reference.out).size(), 17u);
  const Outcome o = run({.args = args, .stdin_file = "/dev/zero", .address_space_limit = 1ul << 30});
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, reference.out);

  // Twice the address space the process may have, through a pipe: every byte
  // taken by a process that is still hashing and reporting afterwards.
  constexpr unsigned long limit = 64ul << 20;
  Child child({.args = {"grind", header_hex(), zeros_target, "0", "4294967296", "1"}, .address_space_limit = limit});
  const std::string chunk(1 << 20, 'x');
  for (unsigned long written = 0; written < 2 * limit; written += chunk.size()) {
    ASSERT_TRUE(child.write_stdin(chunk)) << "the process ended after taking " << written << " bytes of one line";
  }
  const std::optional<std::string> line = child.read_stderr_line();
  EXPECT_TRUE(line && line->starts_with("HASHRATE ")) << line.value_or("(end of standard error)");
}

// A non-blocking standard output or error that is full for now is waited on
// until the reader takes more; no line is lost and the status stays the same.
// The pipes start full and the test reads nothing until the process waits in
// poll, so the first write always finds no room.
TEST(GrindCommand, FullNonBlockingOutputIsWaitedOn) {
  if (under_emulation()) GTEST_SKIP() << no_seccomp_under_emulation;
  const std::vector<std::string> solving{"grind", header_hex(), ones_target, "0", "56", "1", "1"};
  const Outcome reference = run({.args = solving});
  ASSERT_EQ(lines(reference.out).size(), 57u);
  ASSERT_GT(reference.out.size(), 4096u);  // more than the pipe holds: it fills again after the filler

  Child out_full({.args = solving,
                  .nonblocking_fds = {STDOUT_FILENO, STDERR_FILENO},
                  .output_pipe_bytes = 4096,
                  .stdout_full = true,
                  .intercept_polls = true});
  EXPECT_TRUE(out_full.await_poll());
  Outcome o = out_full.wait();
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_GE(o.out_filler, 4096u);
  ASSERT_TRUE(o.out.starts_with(std::string(o.out_filler, '#')));
  EXPECT_EQ(o.out.substr(o.out_filler), reference.out);
  EXPECT_TRUE(only_hashrate_lines(o.err));

  // Five Argon2id hashes at throttle 0 take more than a second: HASHRATE lines.
  Child err_full({.args = {"grind", header_hex("00000001"), zeros_target, "0", "5", "0"},
                  .nonblocking_fds = {STDOUT_FILENO, STDERR_FILENO},
                  .output_pipe_bytes = 4096,
                  .stderr_full = true,
                  .intercept_polls = true,
                  .deadline = throttled_argon2id_deadline});
  EXPECT_TRUE(err_full.await_poll());
  o = err_full.wait();
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "EXHAUSTED\n");
  ASSERT_TRUE(o.err.starts_with(std::string(o.err_filler, '#')));
  const std::vector<std::string> reports = lines(o.err.substr(o.err_filler));
  ASSERT_FALSE(reports.empty());
  for (const std::string& line : reports) EXPECT_TRUE(line.starts_with("HASHRATE ")) << line;

  // The report of a real failure waits for room too.
  Child fault({.args = {"hash", "0000830e"},
               .close_stdout_reader = true,
               .nonblocking_fds = {STDERR_FILENO},
               .output_pipe_bytes = 4096,
               .stderr_full = true,
               .intercept_polls = true});
  EXPECT_TRUE(fault.await_poll());
  o = fault.wait();
  EXPECT_EQ(o.exit_code, 101);
  EXPECT_NE(o.err.find("failed printing to stdout: Broken pipe (os error 32)", o.err_filler), std::string::npos)
      << o.err.substr(o.err_filler);
}

TEST(GrindCommand, EndsWhileTheControlThreadStillWaitsForInput) {
  Child child({.args = {"grind", header_hex(), zeros_target, "0", "2", "1"}});
  child.write_stdin("THROTTLE 1\n");
  EXPECT_EQ(child.read_stdout_line(), "EXHAUSTED");
  // Standard input stays open: the process must end on its own regardless.
  const Outcome o = child.wait(/*keep_input_open=*/true);
  EXPECT_EQ(o.exit_code, 0);
}

TEST(GrindCommand, ClosedReaderOfSolutionsIsAFaultStop) {
  const Outcome o = run({.args = {"grind", header_hex(), ones_target, "0", "1", "1"}, .close_stdout_reader = true});
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.exit_code, 101);
  EXPECT_NE(o.err.find("failed printing to stdout: Broken pipe (os error 32)"), std::string::npos) << o.err;
}

TEST(GrindCommand, ControlThreadThatCannotStartIsAFaultStop) {
  if (under_emulation()) GTEST_SKIP() << no_seccomp_under_emulation;
  const Outcome o = run({.args = {"grind", header_hex(), ones_target, "0", "1", "1"}, .refuse_threads = true});
  EXPECT_EQ(o.exit_code, 101);
  EXPECT_NE(o.err.find("failed to spawn thread: Resource temporarily unavailable (os error 11)"), std::string::npos)
      << o.err;
  EXPECT_EQ(o.out, "");
}

// At throttle 0.05 every batch lasts at least twenty times its hashing time,
// and five Argon2id hashes of 32 MiB take well over 50 ms, so this search lasts
// more than a second whatever the machine.
TEST(GrindCommand, HashrateLinesNeverCountMoreThanWasHashed) {
  const Outcome o = run({.args = {"grind", header_hex("00000001"), zeros_target, "0", "5", "0"},
                         .deadline = throttled_argon2id_deadline});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "EXHAUSTED\n");
  const std::vector<std::string> reports = lines(o.err);
  ASSERT_FALSE(reports.empty());
  std::uint64_t total = 0;
  for (const std::string& line : reports) {
    ASSERT_TRUE(line.starts_with("HASHRATE ")) << line;
    const std::uint64_t count = std::stoull(line.substr(9));
    EXPECT_GT(count, 0u);
    total += count;
  }
  EXPECT_LE(total, 5u);
}

}  // namespace
}  // namespace velpow::testing
