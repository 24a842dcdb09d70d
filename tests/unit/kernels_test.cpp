#include "pow/kernels.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pow/cpu_features.hpp"
#include "vectors.hpp"

namespace velpow::pow {
namespace {

using testing::fork_header;

std::string variant_test_name(const ::testing::TestParamInfo<const KernelVariant*>& info) {
  return std::string(info.param->name);
}

// Why this processor must not run `variant`, if it must not.
std::optional<std::string> unrunnable_because(const KernelVariant& variant) {
  if (variant.bmi2 && !cpu::processor_has_bmi2()) {
    return std::string(variant.name) + " needs BMI2 (with usable AVX on Intel), which this processor lacks";
  }
  return std::nullopt;
}

std::string hash_hex(const KernelVariant& variant, std::span<const std::uint8_t> message,
                     std::vector<std::uint32_t>& table) {
  Digest out{};
  variant.hash(out, message, table);
  return to_hex(out);
}

class KernelVariantTest : public ::testing::TestWithParam<const KernelVariant*> {};

TEST_P(KernelVariantTest, ReproducesEveryKnownDigest) {
  const KernelVariant& variant = *GetParam();
  if (const auto reason = unrunnable_because(variant)) GTEST_SKIP() << *reason;
  std::vector<std::uint32_t> table(table_words);
  for (const auto& v : testing::sandglass_vectors()) {
    EXPECT_EQ(hash_hex(variant, v.message, table), v.digest_hex) << v.name;
  }
}

INSTANTIATE_TEST_SUITE_P(AllSeven, KernelVariantTest, ::testing::ValuesIn(kernel_variants), variant_test_name);

// Messages around SHA-256's block boundaries (55/56 bytes: where the length
// stops fitting the first block; 64, 119/120, 128+ multi-block), headers just
// below and at the fork height and far above it, and nonces that set bits in
// every byte of the nonce field.
std::map<std::string, std::vector<std::uint8_t>> awkward_messages() {
  std::map<std::string, std::vector<std::uint8_t>> messages;
  for (const std::size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 148}) {
    std::vector<std::uint8_t> m(length);
    for (std::size_t i = 0; i < length; ++i) m[i] = static_cast<std::uint8_t>(i * 37 + 11);
    messages["length_" + std::to_string(length)] = m;
  }
  for (const std::uint32_t height : {0x0000830Du, 0x0000830Eu, 0xFFFFFFFFu}) {
    std::vector<std::uint8_t> m = fork_header(148, 0x5A5A5A5A);
    for (int k = 0; k < 4; ++k) m[k] = static_cast<std::uint8_t>(height >> (24 - 8 * k));
    messages["height_" + std::to_string(height)] = m;
  }
  for (const std::uint32_t nonce : {0x80402010u, 0x01020408u, 0xFFFFFFFFu}) {
    messages["nonce_" + std::to_string(nonce)] = fork_header(148, nonce);
  }
  return messages;
}

class KernelAgreementTest : public ::testing::TestWithParam<const KernelVariant*> {
 protected:
  // The plain kernel's digests, computed once for all the variants compared with it.
  static void SetUpTestSuite() {
    std::vector<std::uint32_t> table(table_words);
    for (const auto& [name, message] : awkward_messages()) {
      reference_[name] = hash_hex(kernel_none_plain, message, table);
    }
  }
  static inline std::map<std::string, std::string> reference_;
};

TEST_P(KernelAgreementTest, AgreesWithThePlainKernelOnAwkwardMessages) {
  const KernelVariant& variant = *GetParam();
  if (const auto reason = unrunnable_because(variant)) GTEST_SKIP() << *reason;
  std::vector<std::uint32_t> table(table_words);
  for (const auto& [name, message] : awkward_messages()) {
    EXPECT_EQ(hash_hex(variant, message, table), reference_.at(name)) << name;
  }
}

std::vector<const KernelVariant*> all_but_the_plain_kernel() {
  std::vector<const KernelVariant*> others;
  for (const KernelVariant* v : kernel_variants) {
    if (v != &kernel_none_plain) others.push_back(v);
  }
  return others;
}

INSTANTIATE_TEST_SUITE_P(OtherSix, KernelAgreementTest, ::testing::ValuesIn(all_but_the_plain_kernel()),
                         variant_test_name);

TEST(KernelSettings, PrefetchModeFromEnvironmentValue) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint8_t mode;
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
    EXPECT_EQ(prefetch_mode_from(c.value), c.mode) << (c.value ? "\"" + std::string(*c.value) + "\"" : "unset");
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
      const std::string shown = c.value ? "\"" + std::string(*c.value) + "\"" : "unset";
      EXPECT_EQ(flag, c.asks && processor) << shown << " processor " << processor;
      EXPECT_EQ(queries, c.asks ? 1 : 0) << shown;
    }
  }
}

TEST(KernelSettings, DispatchTable) {
  struct Case {
    std::uint8_t mode;
    bool bmi2;
    std::string_view variant;
  };
  const Case cases[] = {
      {0, false, "none_plain"}, {0, true, "none_bmi2"}, {1, false, "t0_plain"}, {1, true, "t0_bmi2"},
      {2, false, "t1_plain"},   {2, true, "t0_bmi2"},   {3, false, "nta_plain"}, {3, true, "nta_bmi2"},
  };
  for (const Case& c : cases) {
    const KernelVariant& v = select_kernel(c.mode, c.bmi2);
    EXPECT_EQ(v.name, c.variant) << int{c.mode} << " " << c.bmi2;
    // A BMI2 kernel exactly when the flag says so, so none runs unchecked.
    EXPECT_EQ(v.bmi2, c.bmi2) << v.name;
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
// first hash is the process's first and decides the kernel from the values
// just set; later changes must not move it. The processor is asked here, in
// the process that runs the kernel, which under an emulator need not be the
// parent's processor. Exits 0 only when the expected kernel ran throughout.
[[noreturn]] void hash_and_report_selection(const SelectionCase& c) {
  set_or_unset("VESKA_PREFETCH", c.prefetch);
  set_or_unset("VESKA_BMI2", c.bmi2);
  std::vector<std::uint32_t> table(table_words);
  Digest first{};
  sandglass_hash_into(first, fork_header(4), table);
  const std::string_view selected = active_kernel().name;

  ::setenv("VESKA_PREFETCH", "0", 1);
  ::setenv("VESKA_BMI2", "0", 1);
  Digest second{};
  sandglass_hash_into(second, fork_header(4), table);
  const std::string_view later = active_kernel().name;

  const std::string_view expected = cpu::processor_has_bmi2() ? c.with_bmi2 : c.without_bmi2;
  std::fprintf(stderr, "selected %s, later %s, expected %s, digests %s %s\n", std::string(selected).c_str(),
               std::string(later).c_str(), std::string(expected).c_str(), to_hex(first).c_str(),
               to_hex(second).c_str());
  std::_Exit(selected == expected && later == expected ? 0 : 1);
}

TEST(KernelSelectionDeathTest, FirstHashDecidesTheKernelFromTheEnvironment) {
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
}  // namespace velpow::pow
