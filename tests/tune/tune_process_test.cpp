// vel-pow-tune as its users meet it: the built program, real pipes, its
// output fed to the real vel-pow. Nothing here depends on which variant wins:
// only on what every outcome must look like.

#include <gtest/gtest.h>
#include <velpow.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "emulation.hpp"
#include "process.hpp"
#include "vectors.hpp"

namespace {

using velpow::testing::Launch;
using velpow::testing::lines;
using velpow::testing::Outcome;
using velpow::testing::run;

const std::string fork_digest = velpow::testing::known_digest("fork_height_4_bytes");
const std::string nonce0_digest = velpow::testing::known_digest("header_148_nonce_0");

bool library_runs_bmi2() {
  velpow_ctx* ctx = nullptr;
  EXPECT_EQ(velpow_ctx_new(&ctx, VELPOW_BMI2), VELPOW_OK);
  const bool bmi2 = std::string(velpow_ctx_kernel(ctx)).ends_with("_bmi2");
  velpow_ctx_free(ctx);
  return bmi2;
}

std::vector<std::string> variant_names() {
  std::vector<std::string> names = {"t0_plain", "none_plain", "t1_plain", "nta_plain"};
  if (library_runs_bmi2()) names.insert(names.end(), {"t0_bmi2", "none_bmi2", "nta_bmi2"});
  names.push_back("two_lane");
  return names;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The values vel-pow accepts for each variable the advisor may print.
void expect_valid_settings(const std::string& out) {
  const std::map<std::string, std::set<std::string>> accepted = {
      {"VESKA_LANES", {"1", "2"}}, {"VESKA_PREFETCH", {"0", "1", "2", "3"}}, {"VESKA_BMI2", {"0", "1"}}};
  const std::vector<std::string> printed = lines(out);
  ASSERT_EQ(printed.size(), 3u) << out;
  ASSERT_EQ(out.back(), '\n');
  const std::vector<std::string> order = {"VESKA_LANES", "VESKA_PREFETCH", "VESKA_BMI2"};
  for (std::size_t i = 0; i < printed.size(); ++i) {
    const auto eq = printed[i].find('=');
    ASSERT_NE(eq, std::string::npos) << printed[i];
    const std::string name = printed[i].substr(0, eq);
    EXPECT_EQ(name, order[i]);
    EXPECT_TRUE(accepted.at(name).contains(printed[i].substr(eq + 1))) << printed[i];
  }
}

TEST(TuneProgram, PrintsOnlySettingsOnStandardOutputAndTheTableOnStandardError) {
  const Outcome o = run(Launch{.args = {"--seconds", "1"}});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  expect_valid_settings(o.out);
  EXPECT_TRUE(contains(o.err, "hashes/s")) << o.err;
  EXPECT_TRUE(contains(o.err, "vs default")) << o.err;
  EXPECT_TRUE(contains(o.err, "best two: ")) << o.err;
  EXPECT_TRUE(contains(o.err, "processor: ")) << o.err;
  EXPECT_TRUE(contains(o.err, "features: BMI2 ")) << o.err;
  EXPECT_TRUE(contains(o.err, "word tables on a huge page: ")) << o.err;
  std::string summary;
  for (const auto& line : lines(o.out)) summary += " " + line;
  EXPECT_TRUE(contains(o.err, "recommended (on standard output):" + summary + "\n")) << o.err;
  const std::vector<std::string> names = variant_names();
  EXPECT_TRUE(contains(o.err, "checked: " + std::to_string(names.size()) + " of " + std::to_string(names.size())))
      << o.err;
  // A row per variant, with its settings and a rate; no progress on a pipe.
  const std::regex row(R"(\n(\w+) +(LANES=[12][ A-Z0-9=]*?) +(\d+\.\d) +\d+\.\d% +\d\.\d{3} +(.+))");
  std::set<std::string> rows;
  for (auto it = std::sregex_iterator(o.err.begin(), o.err.end(), row); it != std::sregex_iterator(); ++it) {
    rows.insert((*it)[1]);
    EXPECT_GT(std::stod((*it)[3]), 0.0);
    // Where the kernel has transparent huge pages, the tables were advised.
    if (std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled") &&
        !velpow::testing::under_emulation()) {
      EXPECT_NE((*it)[4], "not advised") << (*it)[0];
    }
  }
  EXPECT_EQ(rows, std::set<std::string>(names.begin(), names.end())) << o.err;
  EXPECT_FALSE(contains(o.err, "\r")) << o.err;
  EXPECT_FALSE(contains(o.err, "measuring:")) << o.err;
  if (velpow::testing::under_emulation()) {
    GTEST_SKIP() << "the rows' huge-page column: qemu-user ignores huge-page advice";
  }
}

// The advertised use: env $(vel-pow-tune) vel-pow …, through a shell's word
// splitting, for the hash command and for a grind (which reads VESKA_LANES).
TEST(TuneProgram, ItsOutputRunsVelPowWithTheSameDigests) {
  const std::string header = "0000830e" + std::string(288, '0');
  const std::string script =
      "set -e\n"
      "env $(\"$1\" --seconds 1 2>/dev/null) \"$2\" hash 0000830e\n"
      "settings=$(\"$1\" --seconds 1 2>/dev/null)\n"
      "echo \"$settings\" >&2\n"
      "env $settings \"$2\" grind " + header + " " + std::string(64, 'f') + " 0 2 1.0\n";
  const Outcome o = run(Launch{.args = {"-c", script, "sh", VELPOW_BINARY, VEL_POW_BINARY}, .program = "/bin/sh"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, fork_digest + "\nSOLVED 0 " + nonce0_digest + "\n") << o.err;
  expect_valid_settings(o.err.substr(0, o.err.find("HASHRATE")));
}

TEST(TuneProgram, AVariantWithWrongDigestsIsNeverRecommended) {
  // Every variant but one non-default kernel gives wrong digests: whatever
  // the timings, only that one can be recommended.
  Launch launch{.args = {"--seconds", "1"}};
  std::vector<std::string> broken;
  for (const std::string& name : variant_names()) {
    if (name == "nta_plain") continue;
    broken.push_back(name);
    launch.args.insert(launch.args.end(), {"--testing-corrupt", name});
  }
  const Outcome o = run(launch);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "VESKA_LANES=1\nVESKA_PREFETCH=3\nVESKA_BMI2=0\n") << o.err;
  for (const std::string& name : broken) {
    EXPECT_TRUE(contains(o.err, "vel-pow-tune: warning: " + name + " gives a wrong digest: nonce 0 gave ")) << name;
    EXPECT_TRUE(std::regex_search(o.err, std::regex("\n" + name + " +LANES=[^\n]* excluded: wrong digest: nonce 0")))
        << name << "\n" << o.err;
  }
  EXPECT_TRUE(contains(o.err, "checked: 1 of ")) << o.err;
}

TEST(TuneProgram, NoVariantWithTheRightDigestsIsAnErrorWithNothingPrinted) {
  Launch launch{.args = {"--seconds", "1"}};
  for (const std::string& name : variant_names()) launch.args.insert(launch.args.end(), {"--testing-corrupt", name});
  const Outcome o = run(launch);
  EXPECT_EQ(o.exit_code, 1) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(contains(o.err, "vel-pow-tune: error: no variant gives the known digests")) << o.err;

  const Outcome unknown = run(Launch{.args = {"--testing-corrupt", "t9_plain"}});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
}

TEST(TuneProgram, UsageErrorsExitWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--seconds", "0"},  {"--seconds", "-1"}, {"--seconds", "3601"}, {"--seconds", "abc"},
      {"--seconds=1.5"},   {"--seconds"},       {"--fast"},            {"1"},
  };
  for (const auto& args : cases) {
    const Outcome o = run(Launch{.args = args});
    EXPECT_EQ(o.exit_code, 2) << args.front() << " " << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("vel-pow-tune: ")) << o.err;
    EXPECT_TRUE(contains(o.err, "\nusage: vel-pow-tune [--seconds N]\n")) << o.err;
  }
  const Outcome abc = run(Launch{.args = {"--seconds", "abc"}});
  EXPECT_TRUE(abc.err.starts_with("vel-pow-tune: --seconds takes a whole number of seconds from 1 to 3600, not \"abc\"\n"))
      << abc.err;

  const Outcome help = run(Launch{.args = {"--help"}});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("usage: vel-pow-tune [--seconds N]\n")) << help.out;
  EXPECT_TRUE(contains(help.out, "env $(vel-pow-tune) vel-pow grind")) << help.out;
  EXPECT_EQ(help.err, "");
}

// With the kernel refusing the tables' mappings the library falls back to
// the heap: the report must say so instead of guessing.
TEST(TuneProgram, TablesOffHugePagesAreReportedAsSuch) {
#ifdef VELPOW_SANITIZED
  GTEST_SKIP() << "the sanitizers map memory of their own";
#endif
  if (velpow::testing::under_emulation()) GTEST_SKIP() << velpow::testing::no_seccomp_under_emulation;
  const std::uint64_t one_table_mapping = 0x80000 + 0x400000;
  const std::uint64_t two_table_mapping = 0x100000 + 0x400000;
  const Outcome o = run(Launch{.args = {"--seconds", "1"}, .refused_mmap_lengths = {one_table_mapping, two_table_mapping}});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  expect_valid_settings(o.out);
  const std::size_t variants = variant_names().size();
  EXPECT_TRUE(std::regex_search(o.err, std::regex("word tables on a huge page: 0 of [1-9][0-9]* contexts"))) << o.err;
  const std::regex heap_row(R"(\w+ +LANES=.*%.*  not advised)");
  const auto rows = lines(o.err);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const std::string& r) { return std::regex_match(r, heap_row); }),
            static_cast<std::ptrdiff_t>(variants))
      << o.err;
}

// On a terminal it shows how far the measuring has come, then clears it.
TEST(TuneProgram, ShowsProgressOnATerminal) {
  const auto script = velpow::testing::find_in_path("script");
  if (!script) GTEST_SKIP() << "no script(1) to give the program a terminal";
  const std::string command = std::string(VELPOW_BINARY) + " --seconds 1";
  const Outcome o = run(Launch{.args = {"-qefc", command, "/dev/null"}, .program = *script});
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_TRUE(contains(o.out, "\r\033[Kmeasuring: ")) << o.out;
  EXPECT_TRUE(contains(o.out, "100%\r\033[K")) << o.out;
  EXPECT_TRUE(contains(o.out, "VESKA_LANES=")) << o.out;
}

}  // namespace
