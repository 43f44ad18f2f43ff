/*
 * Tables of texts that ParseInt must accept, with their values, and texts it must reject. They
 * cover each base prefix, underscore placement and both ends of the 64-bit range.
 */
#include "util/parse_int.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrin {
namespace {

TEST(ParseInt, Numbers) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // "010" and "0_10" both give 8 because a lone leading zero selects base 8, and each extreme is
  // written in both decimal and hex.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"0", 0},
      {"00", 0},
      {"10051", 10051},
      {"+5", 5},
      {"-7", -7},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0b11", 3},
      {"0B11", 3},
      {"-0x10", -16},
      {"1_5", 15},
      {"1_000_000", 1000000},
      {"0x_1F", 31},
      {"0b_1", 1},
      {"0_10", 8},
      {"0x10_0", 256},
      {"9223372036854775807", max},
      {"-9223372036854775808", min},
      {"0x7fffffffffffffff", max},
      {"-0x8000000000000000", min},
  };
  for (const auto& [text, want] : cases) {
    const auto got = ParseInt(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseInt, NotNumbers) {
  // The rejections include bare prefixes, digits outside their base, misplaced or doubled
  // underscores, surrounding blanks and values one past either end.
  const char* cases[] = {
      "",
      "+",
      "-",
      "++1",
      "+-1",
      " 1",
      "1 ",
      "1 0",
      "08",
      "09",
      "80abc",
      "ten",
      "1.5",
      "1e3",
      "0x",
      "0b",
      "0o",
      "0x_",
      "0xg",
      "0b2",
      "0o8",
      "_1",
      "1_",
      "1__5",
      "0x1_",
      "0_x1",
      "_",
      "-_1",
      "١",
      "9223372036854775808",
      "-9223372036854775809",
      "18446744073709551616",
      "0x10000000000000000",
  };
  for (const char* text : cases) {
    EXPECT_EQ(ParseInt(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace kestrin
