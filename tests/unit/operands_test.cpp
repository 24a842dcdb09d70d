/*
 * Pins down how operand text and the CPU setting become values or exact error messages. Each table
 * pairs an input with one side of the result, the value or the message, so a change in wording
 * fails here as surely as a change in parsing. The readers differ on blanks: bounds, throttles and
 * the continuous flag accept them around the text, the CPU setting refuses them. The last test
 * checks the byte mask made from a CPU index.
 */
#include "cli/operands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/pinning.hpp"

namespace velpow::cli {
namespace {

TEST(ParseBound, AcceptsTrimmedDecimalUpTo2Pow32) {
  struct Case {
    const char* text;
    const char* name;
    std::uint64_t value;
  };
  for (const Case& c : {Case{"4294967296", "end", 4294967296u}, Case{" +007 ", "start", 7}, Case{"\t0\n", "start", 0}}) {
    EXPECT_EQ(parse_bound(c.text, c.name), c.value) << c.text;
  }
}

TEST(ParseBound, Messages) {
  struct Case {
    const char* text;
    const char* name;
    const char* message;
  };
  // A number above 2^32 that still fits 64 bits is repeated in its own message.
  // 18446744073709551616 is 2^64, which does not fit, so it is reported as invalid text instead.
  // The quoted text is the trimmed one: two spaces give empty quotes, and a quote inside it is
  // escaped.
  const Case cases[] = {
      {"4294967297", "start", "start=4294967297 exceeds 2^32"},
      {"18446744073709551615", "end", "end=18446744073709551615 exceeds 2^32"},
      {"18446744073709551616", "start", R"(invalid start: "18446744073709551616")"},
      {"-0", "start", R"(invalid start: "-0")"},
      {"+", "start", R"(invalid start: "+")"},
      {"", "start", R"(invalid start: "")"},
      {"  ", "end", R"(invalid end: "")"},
      {" 1_000 ", "start", R"(invalid start: "1_000")"},
      {"0x10", "end", R"(invalid end: "0x10")"},
      {"1e3", "start", R"(invalid start: "1e3")"},
      {"1 2", "start", R"(invalid start: "1 2")"},
      {"\"1\"", "start", R"(invalid start: "\"1\"")"},
  };
  for (const Case& c : cases) {
    const auto result = parse_bound(c.text, c.name);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.message) << c.text;
  }
}

TEST(ParseThrottle, ReturnsTheValueUnclamped) {
  struct Case {
    const char* text;
    double value;
  };
  // 1e400 is beyond the largest double, about 1.8e308, and must come out as infinity rather than
  // as an error.
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : {Case{"0.5", 0.5}, Case{" 1e-1 ", 0.1}, Case{"+.25", 0.25}, Case{"-3", -3.0}, Case{"7.5", 7.5},
                        Case{"INF", inf}, Case{"1e400", inf}}) {
    EXPECT_EQ(parse_throttle(c.text), c.value) << c.text;
  }
  // NaN is unequal even to itself, so the table's comparison could not check it.
  EXPECT_TRUE(std::isnan(*parse_throttle("-nan")));
}

TEST(ParseThrottle, MessageQuotesTheUntrimmedOperand) {
  // The C library's strtod would read 0x1p-1 as 0.5; here the hexadecimal form must be refused.
  for (const char* bad : {"0,5", "50%", ".", "1e", "", "0x1p-1"}) {
    EXPECT_EQ(parse_throttle(bad).error(), "invalid throttle: \"" + std::string(bad) + "\"") << bad;
  }
  EXPECT_EQ(parse_throttle(" x ").error(), R"(invalid throttle: " x ")");
  // The raw string expects a backslash and a letter, not the control byte itself.
  EXPECT_EQ(parse_throttle("\tx\n").error(), R"(invalid throttle: "\tx\n")");
}

TEST(ParseContinuous, OnlyOneAndTrueInAnyCase) {
  for (const char* yes : {"1", " TRUE ", "true", "True", "tRuE", "\t1\n"}) EXPECT_TRUE(parse_continuous(yes)) << yes;
  for (const char* no : {"0", "false", "yes", "on", "2", "01", "truth", "true1", "", " ", "t rue"}) {
    EXPECT_FALSE(parse_continuous(no)) << no;
  }
}

TEST(RequestedCpu, ReadsTheVariableWithoutTrimming) {
  using Index = std::optional<std::uint64_t>;
  EXPECT_EQ(requested_cpu(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(requested_cpu("\xff").value(), std::nullopt);  // not UTF-8: no pinning, no message
  for (const char* zero : {"0", "+0", "0000"}) EXPECT_EQ(requested_cpu(zero).value(), Index(0)) << zero;
  EXPECT_EQ(requested_cpu("65535").value(), Index(65535));
  for (const char* bad : {"", " 1", "1 ", "3\n", "-1", "+", "1.0", "x", "99999999999999999999"}) {
    EXPECT_EQ(requested_cpu(bad).error(), "invalid VESKA_CPU") << bad;
  }
  // 2^64 - 1 still fits 64 bits and so is out of range, while the twenty nines above do not fit
  // and count as invalid.
  for (const char* big : {"65536", "18446744073709551615"}) {
    EXPECT_EQ(requested_cpu(big).error(), "VESKA_CPU out of range") << big;
  }
}

TEST(CpuMask, HoldsOneBitInAtLeast128Bytes) {
  struct Case {
    std::uint64_t index;
    std::size_t bytes;
    std::size_t byte;
    std::uint8_t bit;
  };
  // Index 9 falls in byte 9 / 8 = 1 at bit 9 % 8 = 1, hence 0x02. 1023 is the last bit of the 128
  // bytes, so 1024 needs a 129th.
  for (const Case& c : {Case{0, 128, 0, 0x01}, Case{9, 128, 1, 0x02}, Case{1023, 128, 127, 0x80},
                        Case{1024, 129, 128, 0x01}, Case{65535, 8192, 8191, 0x80}}) {
    const auto mask = cpu_mask(c.index);
    ASSERT_EQ(mask.size(), c.bytes) << c.index;
    for (std::size_t i = 0; i < mask.size(); ++i) {
      EXPECT_EQ(mask[i], i == c.byte ? c.bit : 0) << c.index << " byte " << i;
    }
  }
}

}  // namespace
}  // namespace velpow::cli
