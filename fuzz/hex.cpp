// decode_hex and to_hex. Properties:
// - an odd trimmed length fails with that length, whatever the characters;
// - otherwise the first non-digit byte of the trimmed text, in text order, is
//   reported as a character literal whose code point is the byte's value;
// - otherwise decoding succeeds and to_hex gives back the lowercase of the
//   trimmed text;
// - to_hex of any bytes is two lowercase digits per byte and decodes back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "support.hpp"

namespace {

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

void check_decode(std::string_view text) {
  const std::string_view trimmed = fuzz::trim(text);
  const auto decoded = velpow::decode_hex(text);
  if (trimmed.size() % 2 != 0) {
    FUZZ_CHECK(!decoded);
    FUZZ_CHECK(decoded.error() == "hex string has odd length (" + std::to_string(trimmed.size()) + ")");
    return;
  }
  for (const char c : trimmed) {
    if (hex_digit(c)) continue;
    FUZZ_CHECK(!decoded);
    constexpr std::string_view prefix = "invalid hex char: ";
    FUZZ_CHECK(decoded.error().starts_with(prefix));
    FUZZ_CHECK(fuzz::is_char_literal_of(std::string_view(decoded.error()).substr(prefix.size()),
                                        static_cast<unsigned char>(c)));
    return;
  }
  FUZZ_CHECK(decoded);
  FUZZ_CHECK(decoded->size() * 2 == trimmed.size());
  FUZZ_CHECK(velpow::to_hex(*decoded) == ascii_lower(trimmed));
}

void check_encode(std::span<const std::uint8_t> bytes) {
  const std::string hex = velpow::to_hex(bytes);
  FUZZ_CHECK(hex.size() == 2 * bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    static constexpr char digits[] = "0123456789abcdef";
    FUZZ_CHECK(hex[2 * i] == digits[bytes[i] / 16] && hex[2 * i + 1] == digits[bytes[i] % 16]);
  }
  const auto back = velpow::decode_hex(hex);
  FUZZ_CHECK(back && std::ranges::equal(*back, bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_decode(fuzz::as_text(data, size));
  check_encode({data, size});
  return 0;
}
