/*
 * Holds the hash kernels to the same digests and checks how one is chosen. One suite runs each
 * variant against known digests; a second compares the others with the plain kernel on messages of
 * awkward lengths, heights and nonces. Both skip a variant this processor cannot run, so a pass on
 * one machine may not cover them all. The last test checks which variant select_kernel gives for
 * each setting.
 */
#include "pow/kernels.hpp"

#include <gtest/gtest.h>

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
  // Must be asked before the kernel is called: an unsupported instruction would end the whole test
  // program instead of failing one test.
  if (variant.bmi2 && !cpu::processor_has_bmi2()) {
    return std::string(variant.name) + " needs BMI2 (with usable AVX on Intel), which this processor lacks";
  }
  return std::nullopt;
}

std::string hash_hex(const KernelVariant& variant, std::span<const std::uint8_t> message, TableSpan table) {
  Digest out{};
  variant.hash(out, message, table);
  return to_hex(out);
}

class KernelVariantTest : public ::testing::TestWithParam<const KernelVariant*> {};

TEST_P(KernelVariantTest, ReproducesEveryKnownDigest) {
  const KernelVariant& variant = *GetParam();
  if (const auto reason = unrunnable_because(variant)) GTEST_SKIP() << *reason;
  // One table serves all the vectors and is not cleared here in between, so a digest that depended
  // on an earlier hash's leftovers would show.
  testing::Table table;
  for (const auto& v : testing::sandglass_vectors()) {
    EXPECT_EQ(hash_hex(variant, v.message, table), v.digest_hex) << v.name;
  }
}

std::vector<const KernelVariant*> all_variants() {
  std::vector<const KernelVariant*> all;
  // The reference matters: the pointers must outlive the loop, and all_but_the_plain_kernel
  // compares them by address.
  for (const KernelVariant& v : kernel_variants) all.push_back(&v);
  return all;
}

const KernelVariant& plain_kernel() { return select_kernel(Prefetch::none, false); }

INSTANTIATE_TEST_SUITE_P(AllSeven, KernelVariantTest, ::testing::ValuesIn(all_variants()), variant_test_name);

// Messages around SHA-256's block boundaries (55/56 bytes: where the length
// stops fitting the first block; 64, 119/120, 128+ multi-block), headers just
// below and at the fork height and far above it, and nonces that set bits in
// every byte of the nonce field.
std::map<std::string, std::vector<std::uint8_t>> awkward_messages() {
  std::map<std::string, std::vector<std::uint8_t>> messages;
  for (const std::size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 148}) {
    std::vector<std::uint8_t> m(length);
    // 37 is odd, so no byte value repeats within 256 positions and a misplaced byte changes the
    // message: bytes 0, 1 and 7 are 11, 48 and 14 (270 - 256).
    for (std::size_t i = 0; i < length; ++i) m[i] = static_cast<std::uint8_t>(i * 37 + 11);
    messages["length_" + std::to_string(length)] = m;
  }
  for (const std::uint32_t height : {0x0000830Du, 0x0000830Eu, 0xFFFFFFFFu}) {
    std::vector<std::uint8_t> m = fork_header(148, 0x5A5A5A5A);
    // Big-endian in the first four bytes: 0x0000830E becomes 00 00 83 0E.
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
    testing::Table table;
    for (const auto& [name, message] : awkward_messages()) {
      reference_[name] = hash_hex(plain_kernel(), message, table);
    }
  }
  // Static because SetUpTestSuite fills it before any test object exists. The tests read it with
  // at(), which throws on a missing name where [] would add an empty digest.
  static inline std::map<std::string, std::string> reference_;
};

TEST_P(KernelAgreementTest, AgreesWithThePlainKernelOnAwkwardMessages) {
  const KernelVariant& variant = *GetParam();
  if (const auto reason = unrunnable_because(variant)) GTEST_SKIP() << *reason;
  testing::Table table;
  for (const auto& [name, message] : awkward_messages()) {
    EXPECT_EQ(hash_hex(variant, message, table), reference_.at(name)) << name;
  }
}

std::vector<const KernelVariant*> all_but_the_plain_kernel() {
  std::vector<const KernelVariant*> others;
  for (const KernelVariant* v : all_variants()) {
    if (v != &plain_kernel()) others.push_back(v);
  }
  return others;
}

INSTANTIATE_TEST_SUITE_P(OtherSix, KernelAgreementTest, ::testing::ValuesIn(all_but_the_plain_kernel()),
                         variant_test_name);

TEST(KernelSettings, DispatchTable) {
  struct Case {
    Prefetch mode;
    bool bmi2;
    std::string_view variant;
  };
  // Eight settings share seven variants: t1 with BMI2 gets t0_bmi2, as t0 does.
  const Case cases[] = {
      {Prefetch::none, false, "none_plain"}, {Prefetch::none, true, "none_bmi2"},
      {Prefetch::t0, false, "t0_plain"},     {Prefetch::t0, true, "t0_bmi2"},
      {Prefetch::t1, false, "t1_plain"},     {Prefetch::t1, true, "t0_bmi2"},
      {Prefetch::nta, false, "nta_plain"},   {Prefetch::nta, true, "nta_bmi2"},
  };
  for (const Case& c : cases) {
    const KernelVariant& v = select_kernel(c.mode, c.bmi2);
    EXPECT_EQ(v.name, c.variant) << prefetch_number(c.mode) << " " << c.bmi2;
    // The name is a string_view, yet the byte just past its end must be a terminator, so that
    // data() also works as a C string.
    EXPECT_EQ(v.name.data()[v.name.size()], '\0') << v.name;
    // A BMI2 kernel exactly when the flag says so, so none runs unchecked.
    EXPECT_EQ(v.bmi2, c.bmi2) << v.name;
  }
}

}  // namespace
}  // namespace velpow::pow
