#include "base/messages.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velpow::msg {
namespace {

// The fixed-buffer form gives format's text cut to the room there is, with
// its NUL inside the buffer, for every room from none to more than enough.
// Each buffer is a heap block of exactly that size, so that a write past it
// is seen here by its guard byte and under AddressSanitizer by the block.
TEST(Messages, FormatToFillsTheBufferToItsLastByte) {
  const std::string whole = format<short_header>(3u);
  ASSERT_EQ(whole, "header too short for height: 3 bytes");
  for (std::size_t room = 0; room <= whole.size() + 2; ++room) {
    std::vector<char> guarded(room + 1, '#');
    const std::size_t written = format_to<short_header>(std::span(guarded).first(room), 3u);
    EXPECT_EQ(guarded.back(), '#') << "wrote past a buffer of " << room;
    const std::size_t expected = room == 0 ? 0 : std::min(whole.size(), room - 1);
    EXPECT_EQ(written, expected) << room;
    if (room > 0) {
      EXPECT_EQ(std::string(guarded.data()), whole.substr(0, expected)) << room;
    }

    const auto exact = std::make_unique<char[]>(room == 0 ? 1 : room);
    EXPECT_EQ(format_to<short_header>(std::span(exact.get(), room), 3u), expected);
  }
}

}  // namespace
}  // namespace velpow::msg
