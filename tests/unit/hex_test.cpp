/*
 * Checks hex decoding and encoding against fixed cases, down to the exact wording of each refusal,
 * and feeds the encoder's text back through decode_hex so that the two directions must agree.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

namespace velpow {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DecodeHex, DecodesTrimmedPairsInEitherCase) {
  EXPECT_EQ(decode_hex(""), Bytes{});
  EXPECT_EQ(decode_hex("  "), Bytes{});
  EXPECT_EQ(decode_hex(" 0aFf\n"), (Bytes{0x0A, 0xFF}));
  EXPECT_EQ(decode_hex("aBcD"), (Bytes{0xAB, 0xCD}));
  // The literal is split because a hex escape takes in all hex digits that follow it, so an
  // unsplit \x8000 would be one character out of range.
  EXPECT_EQ(decode_hex("\xE3\x80\x80" "00\xC2\xA0"), Bytes{0x00});  // U+3000 and U+00A0 trimmed
}

TEST(DecodeHex, ReportsTheFirstFault) {
  struct Case {
    const char* text;
    const char* message;
  };
  // An odd length is reported before a bad character: "ab cd" is 5 bytes and fails on length,
  // while "ab  cd" is 6 and gets as far as its space.
  const Case cases[] = {
      {"abc", "hex string has odd length (3)"},
      {"ab cd", "hex string has odd length (5)"},
      {"ab  cd", "invalid hex char: ' '"},
      {"zz00", "invalid hex char: 'z'"},
      {"0g", "invalid hex char: 'g'"},
      {"g0x0", "invalid hex char: 'g'"},
      {"0x12", "invalid hex char: 'x'"},
      {"a\tb0", R"(invalid hex char: '\t')"},
      {"'0", R"(invalid hex char: '\'')"},
      {"\"0", "invalid hex char: '\"'"},
      {"\xC3\xA9", "invalid hex char: '\xC3\x83'"},  // é shows its first byte as Ã
      {"\xC3\xA9" "0", "hex string has odd length (3)"},
      {"00\x01\x01", R"(invalid hex char: '\u{1}')"},
  };
  for (const Case& c : cases) {
    const auto result = decode_hex(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.message) << c.text;
  }
}

TEST(ToHex, WritesTwoLowercaseDigitsPerByte) {
  Digest digest{};
  digest[0] = 0x00, digest[1] = 0x0F, digest[2] = 0xA0, digest[3] = 0xFF, digest[31] = 0x5C;
  const std::string text = to_hex(digest);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 8), "000fa0ff");
  EXPECT_EQ(text.substr(62), "5c");
  EXPECT_EQ(decode_hex(text), Bytes(digest.begin(), digest.end()));
}

}  // namespace
}  // namespace velpow
