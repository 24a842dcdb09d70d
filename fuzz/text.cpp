// The UTF-8 check of arguments, trimming and the quoted forms of messages.
// Properties:
// - is_valid_utf8 agrees with a decoder built on the table of well-formed
//   byte sequences;
// - trim removes exactly the White_Space characters at both ends;
// - quote_string gives a string literal with no raw control or space
//   character that reads back to the input (U+FFFD for each byte that starts
//   no well-formed sequence), and is itself valid UTF-8;
// - quote_char of each byte value met gives a character literal that reads
//   back to that code point.

#include <cstddef>
#include <cstdint>

#include "base/text.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  FUZZ_CHECK(velpow::text::is_valid_utf8(text) == fuzz::utf8_valid(text));

  const std::string_view trimmed = velpow::text::trim(text);
  const std::string_view expected = fuzz::trim(text);
  FUZZ_CHECK(trimmed.data() == expected.data() && trimmed.size() == expected.size());

  const std::string quoted = velpow::text::quote_string(text);
  FUZZ_CHECK(fuzz::utf8_valid(quoted));
  FUZZ_CHECK(fuzz::is_string_literal_of(quoted, text));

  // The first few bytes only: every byte value gets its turn across inputs.
  for (std::size_t i = 0; i < size && i < 4; ++i) {
    const std::string one = velpow::text::quote_char(data[i]);
    FUZZ_CHECK(fuzz::utf8_valid(one));
    FUZZ_CHECK(fuzz::is_char_literal_of(one, data[i]));
  }
  return 0;
}
