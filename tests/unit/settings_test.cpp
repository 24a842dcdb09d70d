#include "cli/settings.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "pow/cpu_features.hpp"
#include "pow/tuning.hpp"
#include "vectors.hpp"

namespace velpow::cli {

using pow::Prefetch;

// An environment value as a failure message shows it.
std::string shown(std::optional<std::string_view> value) {
  if (!value) return "unset";
  std::string text = "\"";
  text.append(*value);
  text += '"';
  return text;
}
namespace {

TEST(LanesFromSetting, AcceptsOnlyDecimalOneOrTwo) {
  struct Case {
    std::optional<std::string_view> value;
    std::size_t lanes;
  };
  const Case cases[] = {
      {std::nullopt, 1},
      {"2", 2},
      {"+2", 2},
      {"02", 2},
      {"000000000000000000002", 2},  // 21 digits, still the value 2
      {"1", 1},
      {"+1", 1},
      {"0", 1},
      {"3", 1},
      {"4", 1},
      {"", 1},
      {"+", 1},
      {"++2", 1},
      {"-2", 1},
      {" 2", 1},
      {"2 ", 1},
      {"2\n", 1},
      {"2.0", 1},
      {"0x2", 1},
      {"18446744073709551618", 1},  // 2^64 + 2: too large, not 2 modulo 2^64
      {"18446744073709551615", 1},
      {std::string_view("2\0", 2), 1},
      {"\xff" "2", 1},
      {"\xd9\xa2", 1},  // ARABIC-INDIC DIGIT TWO: a digit, but not an ASCII one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lanes_from_setting(c.value), c.lanes)
        << shown(c.value);
  }
}

// The wider batch's setting: the same text, every built width from two up;
// everything else is no answer, so that VESKA_LANES decides.
TEST(BatchLanesFromSetting, AcceptsEveryBuiltWidthAndNothingElse) {
  for (std::size_t n = tuning::batch_lanes; n <= tuning::max_lanes; ++n) {
    const std::string text = std::to_string(n);
    EXPECT_EQ(batch_lanes_from_setting(text), n);
    EXPECT_EQ(batch_lanes_from_setting("+0" + text), n);
  }
  for (const std::optional<std::string_view> value :
       {std::optional<std::string_view>(), std::optional<std::string_view>("0"), std::optional<std::string_view>("1"),
        std::optional<std::string_view>(""), std::optional<std::string_view>("+"),
        std::optional<std::string_view>("-4"), std::optional<std::string_view>(" 4"),
        std::optional<std::string_view>("4 "), std::optional<std::string_view>("4.0"),
        std::optional<std::string_view>("0x4"), std::optional<std::string_view>("\xff" "4"),
        std::optional<std::string_view>("18446744073709551620")}) {
    EXPECT_EQ(batch_lanes_from_setting(value), std::nullopt) << shown(value);
  }
  const std::string above = std::to_string(tuning::max_lanes + 1);
  EXPECT_EQ(batch_lanes_from_setting(above), std::nullopt);
}

// VESKA_BATCH_LANES when usable, else VESKA_LANES's count; both read afresh.
TEST(SearchLanes, BatchLanesOrElseLanes) {
  struct Case {
    const char* batch_lanes;  // null: unset
    const char* lanes;
    std::size_t expected;
  };
  const std::string widest = std::to_string(tuning::max_lanes);
  const std::string above = std::to_string(tuning::max_lanes + 1);
  const Case cases[] = {{nullptr, nullptr, 1}, {nullptr, "2", 2},          {"4", nullptr, 4},
                        {"4", "2", 4},         {"3", "1", 3},              {widest.c_str(), nullptr, tuning::max_lanes},
                        {"1", "2", 2},         {"1", nullptr, 1},          {above.c_str(), "2", 2},
                        {"x", "2", 2},         {"0", "3", 1},              {"2", nullptr, 2}};
  const auto save = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto put = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  const auto saved_batch = save("VESKA_BATCH_LANES"), saved_lanes = save("VESKA_LANES");
  for (const Case& c : cases) {
    put("VESKA_BATCH_LANES", c.batch_lanes);
    put("VESKA_LANES", c.lanes);
    EXPECT_EQ(search_lanes(), c.expected) << (c.batch_lanes ? c.batch_lanes : "unset") << " / "
                                          << (c.lanes ? c.lanes : "unset");
  }
  put("VESKA_BATCH_LANES", saved_batch ? saved_batch->c_str() : nullptr);
  put("VESKA_LANES", saved_lanes ? saved_lanes->c_str() : nullptr);
}

// The pure rule is covered above; this checks that the variable it reads is
// VESKA_LANES and that it is read again on each call.
TEST(RequestedLanes, ReadsTheEnvironmentOnEachCall) {
  const char* saved = std::getenv("VESKA_LANES");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;

  ::unsetenv("VESKA_LANES");
  EXPECT_EQ(requested_lanes(), 1u);
  ::setenv("VESKA_LANES", "2", 1);
  EXPECT_EQ(requested_lanes(), 2u);
  ::setenv("VESKA_LANES", "\xff", 1);
  EXPECT_EQ(requested_lanes(), 1u);
  ::setenv("VESKA_LANES", "+02", 1);
  EXPECT_EQ(requested_lanes(), 2u);

  if (previous) {
    ::setenv("VESKA_LANES", previous->c_str(), 1);
  } else {
    ::unsetenv("VESKA_LANES");
  }
}

TEST(KernelSettings, PrefetchModeFromEnvironmentValue) {
  struct Case {
    std::optional<std::string_view> value;
    unsigned mode;
  };
  const Case cases[] = {
      {std::nullopt, 1}, {"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {"+2", 2}, {"003", 3},
      {"0000000000000000000000000000002", 2},
      // Everything else is the default, silently.
      {"4", 1}, {"255", 1}, {"256", 1}, {"18446744073709551618", 1}, {"-0", 1}, {"", 1}, {"+", 1},
      {"++2", 1}, {" 2", 1}, {"2 ", 1}, {"2\n", 1}, {"\xc2\xa0" "2", 1}, {"0x2", 1}, {"two", 1},
      {"2.0", 1}, {"\xff", 1}, {"2\xff", 1}, {std::string_view("2\0", 2), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pow::prefetch_number(prefetch_mode_from(c.value)), c.mode) << shown(c.value);
  }
}

TEST(KernelSettings, Bmi2FlagAsksTheProcessorOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string_view> value;
    bool asks;
  };
  const Case cases[] = {
      {"1", true},      {std::nullopt, false}, {"", false},    {"0", false},  {"2", false},
      {"01", false},    {"+1", false},         {" 1", false},  {"1 ", false}, {"1\n", false},
      {"true", false},  {"yes", false},        {"\xff", false}, {std::string_view("1\0", 2), false},
  };
  for (const Case& c : cases) {
    for (const bool processor : {false, true}) {
      int queries = 0;
      const bool flag = bmi2_mode_from(c.value, [&] { return ++queries, processor; });
      EXPECT_EQ(flag, c.asks && processor) << shown(c.value) << " processor " << processor;
      EXPECT_EQ(queries, c.asks ? 1 : 0) << shown(c.value);
    }
  }
}

void set_or_unset(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

struct SelectionCase {
  const char* prefetch;  // nullptr: unset
  const char* bmi2;
  const char* with_bmi2;  // the kernel expected where the processor has BMI2
  const char* without_bmi2;
};

// Runs in a fresh process (the death test re-executes this binary), so its
// first call is the process's first and decides the kernel from the values
// just set; later changes must not move it. The processor is asked here, in
// the process that runs the kernel, which under an emulator need not be the
// parent's processor. Exits 0 only when the expected kernel ran throughout.
[[noreturn]] void hash_and_report_selection(const SelectionCase& c) {
  set_or_unset("VESKA_PREFETCH", c.prefetch);
  set_or_unset("VESKA_BMI2", c.bmi2);
  testing::Table table;
  Digest first{};
  pow::sandglass_hash_into(first, testing::fork_header(4), table, process_kernel());
  const std::string_view selected = process_kernel().name;

  ::setenv("VESKA_PREFETCH", "0", 1);
  ::setenv("VESKA_BMI2", "0", 1);
  Digest second{};
  pow::sandglass_hash_into(second, testing::fork_header(4), table, process_kernel());
  const std::string_view later = process_kernel().name;

  const std::string_view expected = pow::cpu::processor_has_bmi2() ? c.with_bmi2 : c.without_bmi2;
  std::fprintf(stderr, "selected %s, later %s, expected %s, digests %s %s\n", std::string(selected).c_str(),
               std::string(later).c_str(), std::string(expected).c_str(), to_hex(first).c_str(),
               to_hex(second).c_str());
  std::_Exit(selected == expected && later == expected ? 0 : 1);
}

TEST(KernelSelectionDeathTest, FirstCallDecidesTheKernelFromTheEnvironment) {
  // A forked child would inherit a decision an earlier test already made.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SelectionCase cases[] = {
      {nullptr, nullptr, "t0_plain", "t0_plain"},
      {"0", "1", "none_bmi2", "none_plain"},
      {"2", "1", "t0_bmi2", "t1_plain"},
      {"+2", nullptr, "t1_plain", "t1_plain"},
      {"003", "1", "nta_bmi2", "nta_plain"},
      {"9", "true", "t0_plain", "t0_plain"},
      {"\xff", "1 ", "t0_plain", "t0_plain"},
  };
  const std::string digest = testing::known_digest("fork_height_4_bytes");
  for (const SelectionCase& c : cases) {
    EXPECT_EXIT(hash_and_report_selection(c), ::testing::ExitedWithCode(0), "digests " + digest + " " + digest)
        << "VESKA_PREFETCH=" << (c.prefetch ? c.prefetch : "(unset)")
        << " VESKA_BMI2=" << (c.bmi2 ? c.bmi2 : "(unset)");
  }
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace velpow::cli
