/*
 * Pins down the text helpers by example: UTF-8 validation, white-space trimming, the unsigned and
 * float parsers, and quoting for display. The larger tests walk tables of inputs, and the failure
 * message carries the input or its label, so a broken row can be found without a debugger. Both
 * parsers return an optional, which keeps a refused text apart from a parsed zero. The tests share
 * no state and can run in any order.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velpow::text {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
  struct Case {
    const char* what;
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "plain ascii", true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", true},  // é, U+2028, U+1F600
      {"U+10FFFF, the last code point", "\xF4\x8F\xBF\xBF", true},
      {"U+D7FF, just below the surrogates", "\xED\x9F\xBF", true},
      {"U+E000, just above the surrogates", "\xEE\x80\x80", true},
      {"U+110000, past the last code point", "\xF4\x90\x80\x80", false},
      {"U+D800, the first surrogate", "\xED\xA0\x80", false},
      {"U+DFFF, the last surrogate", "\xED\xBF\xBF", false},
      {"a byte never used", "\xFF", false},
      {"a lead byte alone", "\xC3", false},
      {"overlong two bytes", "\xC0\x80", false},
      {"overlong three bytes", "\xE0\x80\x80", false},
      {"a continuation byte alone", "a\x80", false},
      {"a four-byte sequence cut short", "\xF0\x9F\x98", false},
  };
  // The bytes arrive as a C string, which ends at its first zero byte, so a row with an embedded
  // NUL would be cut short there.
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
}

TEST(Trim, RemovesEveryWhiteSpaceCharacterFromBothEndsOnly) {
  EXPECT_EQ(trim(" \t\n\v\f\r x y \r\n"), "x y");
  // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
  EXPECT_EQ(trim("\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A" "ab"
                 "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80"),
            "ab");
  // The literal is split because a hex escape takes every hex digit that follows: joined up, the
  // "a" would be read as part of \x8B.
  EXPECT_EQ(trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // U+200B is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \xFF "), "\xFF");  // an invalid byte stops the trimming
}

TEST(ParseUnsigned, FollowsTheUnsignedDecimalGrammar) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"0007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"000000000000000000000000000002", 2},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
  };
  // With no second argument the limit is the full 64-bit range: 18446744073709551615 parses and
  // the next integer is refused.
  for (const Case& c : cases) EXPECT_EQ(parse_unsigned(c.text), c.value) << c.text;
  EXPECT_EQ(parse_unsigned("255", 255), 255u);
  // 25 is still within the limit; only the last digit, giving 25 * 10 + 6 = 256, passes it.
  EXPECT_EQ(parse_unsigned("256", 255), std::nullopt);
  // A limit below a single digit's value: the digit alone must not pass.
  EXPECT_EQ(parse_unsigned("4", 1), std::nullopt);
  EXPECT_EQ(parse_unsigned("1", 1), 1u);
  EXPECT_EQ(parse_unsigned("1", 0), std::nullopt);
  EXPECT_EQ(parse_unsigned("000", 0), 0u);
}

TEST(ParseFloat, FollowsTheFloatGrammar) {
  struct Case {
    const char* text;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case valid[] = {
      {"0.5", 0.5},   {"1", 1.0},       {"1.", 1.0},       {".5", 0.5},  {"+.25", 0.25},
      {"-3", -3.0},   {"5e-1", 0.5},    {"1E+2", 100.0},   {"1e400", inf}, {"-1e400", -inf},
      {"1e-400", 0.0}, {"INF", inf},    {"-Infinity", -inf}, {"iNf", inf},
      {"0.1", 0.1},   {"4.9406564584124654e-324", 4.9406564584124654e-324},
      // Exactly halfway between 1 and the next double: ties go to even.
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
  };
  for (const Case& c : valid) {
    const auto parsed = parse_float(c.text);
    // Stops the test before an empty optional is dereferenced on the next line.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    // An exact comparison, so a result one rounding step off fails. It can't tell -0.0 from 0.0.
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
  // NaN is unequal even to itself, so these texts can't go in the table above. The sign of the
  // result is not checked.
  for (const char* nan_text : {"nan", "NaN", "-nan", "+NAN"}) {
    const auto parsed = parse_float(nan_text);
    ASSERT_TRUE(parsed.has_value()) << nan_text;
    EXPECT_TRUE(std::isnan(*parsed)) << nan_text;
  }
  for (const char* bad : {"", ".", "1e", "e1", "0,5", "50%", "0x1p-1", " 1", "1 ", "+-1", "infin",
                          "nan(1)", "1.5.", "--1", "1e+", "inf1", "1_0"}) {
    EXPECT_FALSE(parse_float(bad).has_value()) << bad;
  }
}

TEST(Quoting, EscapesWhatAReaderCouldNotSee) {
  EXPECT_EQ(quote_string(" x "), "\" x \"");
  EXPECT_EQ(quote_string("a\"b\\c\td\re\nf"), R"("a\"b\\c\td\re\nf")");
  // The explicit length 2 keeps the NUL, at which a plain C string would end. The single quote
  // stays bare inside double quotes.
  EXPECT_EQ(quote_string(std::string_view("\0'", 2)), R"("\0'")");
  EXPECT_EQ(quote_string("\x01\x7F\xC2\xA0\xE2\x80\x8B\xC3\xA9"), R"("\u{1}\u{7f}\u{a0}\u{200b}é")");
  EXPECT_EQ(quote_char('\''), R"('\'')");
  EXPECT_EQ(quote_char('"'), "'\"'");
  EXPECT_EQ(quote_char('\t'), R"('\t')");
  // 0xC3 is taken as code point U+00C3, whose UTF-8 form is 0xC0 | 3, then 0x80 | 3: the bytes C3
  // 83.
  EXPECT_EQ(quote_char(0xC3), "'\xC3\x83'");  // the byte's Latin-1 character, Ã
  EXPECT_EQ(quote_char(0x85), R"('\u{85}')");
  EXPECT_EQ(quote_char('z'), "'z'");
}

}  // namespace
}  // namespace velpow::text
