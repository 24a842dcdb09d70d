#include "grind/lanes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace velpow::grind {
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
        << (c.value ? '"' + std::string(*c.value) + '"' : std::string("unset"));
  }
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

}  // namespace
}  // namespace velpow::grind
