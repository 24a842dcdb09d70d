// vel-pow-tune as its users meet it: the built program, real pipes, its
// output fed to the real vel-pow. Nothing here depends on which variant wins:
// only on what every outcome must look like.

#include <gtest/gtest.h>
#include <velpow.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "emulation.hpp"
#include "pow/kernels.hpp"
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
  const std::string_view kernel = velpow_ctx_kernel(ctx);
  const bool bmi2 =
      std::ranges::any_of(velpow::pow::kernel_variants, [&](const auto& k) { return k.bmi2 && k.name == kernel; });
  velpow_ctx_free(ctx);
  return bmi2;
}

std::vector<std::string> variant_names() {
  std::vector<std::string> names;
  for (const auto& k : velpow::pow::kernel_variants) {
    if (!k.bmi2 || library_runs_bmi2()) names.emplace_back(k.name);
  }
  for (unsigned lanes = 2; lanes <= velpow_max_lanes(); ++lanes) names.push_back("lanes_" + std::to_string(lanes));
  return names;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A second of measuring takes about five alone (at least three rounds of
// every variant, each slice on fresh contexts on every core), and more when
// the suite runs beside it.
constexpr std::chrono::seconds one_second_run{30};

// The values vel-pow accepts for each variable the advisor may print.
void expect_valid_settings(const std::string& out) {
  std::set<std::string> widths;
  for (unsigned lanes = 1; lanes <= velpow_max_lanes(); ++lanes) widths.insert(std::to_string(lanes));
  const std::map<std::string, std::set<std::string>> accepted = {{"VESKA_LANES", {"1", "2"}},
                                                                 {"VESKA_BATCH_LANES", widths},
                                                                 {"VESKA_PREFETCH", {"0", "1", "2", "3"}},
                                                                 {"VESKA_BMI2", {"0", "1"}}};
  const std::vector<std::string> printed = lines(out);
  ASSERT_EQ(printed.size(), 4u) << out;
  ASSERT_EQ(out.back(), '\n');
  const std::vector<std::string> order = {"VESKA_LANES", "VESKA_BATCH_LANES", "VESKA_PREFETCH", "VESKA_BMI2"};
  for (std::size_t i = 0; i < printed.size(); ++i) {
    const auto eq = printed[i].find('=');
    ASSERT_NE(eq, std::string::npos) << printed[i];
    const std::string name = printed[i].substr(0, eq);
    EXPECT_EQ(name, order[i]);
    EXPECT_TRUE(accepted.at(name).contains(printed[i].substr(eq + 1))) << printed[i];
  }
}

TEST(TuneProgram, PrintsOnlySettingsOnStandardOutputAndTheTableOnStandardError) {
  if (velpow::testing::under_emulation()) GTEST_SKIP() << velpow::testing::measuring_under_emulation;
  const Outcome o = run(Launch{.args = {"--seconds", "1"}, .deadline = one_second_run});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  expect_valid_settings(o.out);
  EXPECT_TRUE(contains(o.err, "hashes/s")) << o.err;
  EXPECT_TRUE(contains(o.err, "vs default")) << o.err;
  EXPECT_TRUE(
      contains(o.err, std::string("libvelpow's BMI2 kernels: ") + (library_runs_bmi2() ? "used\n" : "not used here\n")))
      << o.err;
  for (const char* setting : {"\nBMI2: ", "\nprefetch: ", "\nlanes: ", "\nlibrary: ",
                              "\nrecommended for libvelpow contexts: velpow_ctx_new(&ctx, "}) {
    EXPECT_TRUE(contains(o.err, setting)) << setting << "\n" << o.err;
  }
  std::string summary;
  for (const auto& line : lines(o.out)) summary += " " + line;
  EXPECT_TRUE(contains(o.err, "recommended (on standard output):" + summary + "\n")) << o.err;
  const std::vector<std::string> names = variant_names();
  EXPECT_TRUE(contains(o.err, "checked: " + std::to_string(names.size()) + " of " + std::to_string(names.size())))
      << o.err;
  // A row per variant, with its settings and a rate; no progress on a pipe.
  const std::regex row(
      R"(\n(\w+) +(LANES=1[ A-Z0-9=]*?|BATCH_LANES=\d+) +(\d+\.\d) +\d+\.\d% +\d\.\d{3}(?=\n))");
  std::set<std::string> rows;
  for (auto it = std::sregex_iterator(o.err.begin(), o.err.end(), row); it != std::sregex_iterator(); ++it) {
    rows.insert((*it)[1]);
    EXPECT_GT(std::stod((*it)[3]), 0.0);
  }
  EXPECT_EQ(rows, std::set<std::string>(names.begin(), names.end())) << o.err;
  EXPECT_FALSE(contains(o.err, "\r")) << o.err;
  EXPECT_FALSE(contains(o.err, "measuring:")) << o.err;
}

// The advertised use, env $(vel-pow-tune) vel-pow …: the settings through a
// shell's word splitting (an unquoted expansion, as there), for the hash
// command and for a grind (which reads VESKA_LANES).
TEST(TuneProgram, ItsOutputRunsVelPowWithTheSameDigests) {
  if (velpow::testing::under_emulation()) GTEST_SKIP() << velpow::testing::measuring_under_emulation;
  const std::string header = "0000830e" + std::string(288, '0');
  const std::string script =
      "set -e\n"
      "settings=$(\"$1\" --seconds 1 2>/dev/null)\n"
      "echo \"$settings\" >&2\n"
      "env $settings \"$2\" hash 0000830e\n"
      "env $settings \"$2\" grind " + header + " " + std::string(64, 'f') + " 0 2 1.0\n";
  // One run of the advisor, a second of measuring, and two of vel-pow.
  const Outcome o = run(Launch{.args = {"-c", script, "sh", VELPOW_BINARY, VEL_POW_BINARY},
                               .program = "/bin/sh",
                               .deadline = one_second_run + std::chrono::seconds(10)});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, fork_digest + "\nSOLVED 0 " + nonce0_digest + "\n") << o.err;
  expect_valid_settings(o.err.substr(0, o.err.find("HASHRATE")));
}

TEST(TuneProgram, UsageErrorsExitWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--seconds", "0"},
      {"--seconds", "-1"},
      {"--seconds", "3601"},
      {"--seconds", "abc"},
      {"--seconds=1.5"},
      {"--seconds"},
      {"--fast"},
      {"1"},
  };
  for (const auto& args : cases) {
    const Outcome o = run(Launch{.args = args});
    EXPECT_EQ(o.exit_code, 2) << args.front() << " " << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("vel-pow-tune: ")) << o.err;
    EXPECT_TRUE(contains(o.err, "\nusage: vel-pow-tune [--seconds N]\n")) << o.err;
  }
  // The message of each refusal, and values accepted: --help after them
  // makes the program exit at once.
  const std::vector<std::pair<std::vector<std::string>, std::string>> messages = {
      {{"--seconds", "abc"}, "--seconds takes a whole number of seconds from 1 to 3600, not \"abc\""},
      {{"--seconds", "+5"}, "--seconds takes a whole number of seconds from 1 to 3600, not \"+5\""},
      {{"--seconds", " 5"}, "--seconds takes a whole number of seconds from 1 to 3600, not \" 5\""},
      {{"--seconds", ""}, "--seconds takes a whole number of seconds from 1 to 3600, not \"\""},
      {{"--seconds=99999999999999999999"},
       "--seconds takes a whole number of seconds from 1 to 3600, not \"99999999999999999999\""},
      {{"--seconds="}, "--seconds takes a whole number of seconds from 1 to 3600, not \"\""},
      {{"--seconds"}, "--seconds needs a value"},
      {{"--seconds5"}, "unknown option \"--seconds5\""},
      {{"grind"}, "unexpected argument \"grind\""},
  };
  for (const auto& [args, message] : messages) {
    const Outcome o = run(Launch{.args = args});
    EXPECT_TRUE(o.err.starts_with("vel-pow-tune: " + message + "\n")) << o.err;
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--seconds", "007", "--help"},
                                              {"--seconds=3600", "-h"}, {"--seconds", "1", "--help"}}) {
    const Outcome o = run(Launch{.args = args});
    EXPECT_EQ(o.exit_code, 0) << args.front() << " " << args[1] << " " << o.err;
    EXPECT_TRUE(o.out.starts_with("usage: vel-pow-tune [--seconds N]\n")) << o.out;
  }

  const Outcome help = run(Launch{.args = {"--help"}});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("usage: vel-pow-tune [--seconds N]\n")) << help.out;
  EXPECT_TRUE(contains(help.out, "env $(vel-pow-tune) vel-pow grind")) << help.out;
  // The default its manual page promises.
  EXPECT_TRUE(contains(help.out, "(default 20, 1 to 3600)")) << help.out;
  EXPECT_EQ(help.err, "");
}

// The program's and the library's versions.
TEST(TuneProgram, VersionNamesTheProgramAndTheLibrary) {
  const Outcome o = run(Launch{.args = {"--version"}});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, std::string("vel-pow-tune (vel-pow) ") + VELPOW_PROJECT_VERSION + "\nlibvelpow " +
                       velpow_version_string() + "\n");
  EXPECT_EQ(o.err, "");
  const Outcome help = run(Launch{.args = {"--help"}});
  EXPECT_TRUE(contains(help.out, "\n       vel-pow-tune --help | --version\n")) << help.out;
}

// With the kernel refusing the tables' mappings the library falls back to
// the heap, and the advisor still measures every variant.
TEST(TuneProgram, TablesOffHugePagesStillGiveSettings) {
#ifdef VELPOW_SANITIZED
  GTEST_SKIP() << "the sanitizers map memory of their own";
#endif
  if (velpow::testing::under_emulation()) GTEST_SKIP() << velpow::testing::no_seccomp_under_emulation;
  std::vector<std::uint64_t> table_mappings;  // n tables of 512 KiB, and room to align them
  for (std::uint64_t lanes = 1; lanes <= velpow_max_lanes(); ++lanes) table_mappings.push_back(lanes * 0x80000 + 0x400000);
  const Outcome o =
      run(Launch{.args = {"--seconds", "1"}, .refused_mmap_lengths = table_mappings, .deadline = one_second_run});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  expect_valid_settings(o.out);
  const std::size_t variants = variant_names().size();
  EXPECT_TRUE(contains(o.err, "checked: " + std::to_string(variants) + " of " + std::to_string(variants))) << o.err;
}

// On a terminal it shows how far the measuring has come, then clears it.
TEST(TuneProgram, ShowsProgressOnATerminal) {
  if (velpow::testing::under_emulation()) GTEST_SKIP() << velpow::testing::measuring_under_emulation;
  const auto script = velpow::testing::find_in_path("script");
  if (!script) GTEST_SKIP() << "no script(1) to give the program a terminal";
  const std::string command = std::string(VELPOW_BINARY) + " --seconds 1";
  const Outcome o =
      run(Launch{.args = {"-qefc", command, "/dev/null"}, .program = *script, .deadline = one_second_run});
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_TRUE(contains(o.out, "\r\033[Kmeasuring: ")) << o.out;
  EXPECT_TRUE(contains(o.out, "100%\r\033[K")) << o.out;
  EXPECT_TRUE(contains(o.out, "VESKA_LANES=")) << o.out;
}

}  // namespace
