/*
 * Tests decoding in both cases and its exact error messages. Also tests CodePointText's cut
 * between printable and unprintable bytes, and the digit helpers.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(DecodeHex, DecodesPairsOfEitherCase) {
  // The view of 0x00, 0xFF and 0x7F is given its length, so the leading zero byte is kept.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"48656c6c6f", "Hello"},
      {"48656C6c6F", "Hello"},
      {"", ""},
      {"00ff7F", std::string_view("\x00\xff\x7f", 3)},
      {"e4b8ad", "\xe4\xb8\xad"},
  };
  for (const auto& [hex, bytes] : cases) {
    auto decoded = DecodeHex(hex);
    ASSERT_TRUE(decoded.has_value()) << hex;
    EXPECT_EQ(*decoded, bytes) << hex;
  }
}

TEST(DecodeHex, ReportsTheFirstFaultFromTheLeft) {
  // The bad character is shown by code point, with the character added only when printable, so the
  // tab has no quotes but the blank does.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"486", "hex: odd length hex string"},
      {"4g", "hex: invalid byte: U+0067 'g'"},
      {"0x48", "hex: invalid byte: U+0078 'x'"},
      {"48\t65", "hex: invalid byte: U+0009"},
      {"48 65", "hex: invalid byte: U+0020 ' '"},
      // A bad digit in the left-over character wins over the odd length...
      {"48z", "hex: invalid byte: U+007A 'z'"},
      // ...and an earlier bad pair wins over a later one.
      {"zz4g", "hex: invalid byte: U+007A 'z'"},
      {"4G4", "hex: invalid byte: U+0047 'G'"},
      // Non-ASCII text fails on its first byte, taken as a code point.
      {"\xe4\xb8\xad", "hex: invalid byte: U+00E4 '\xc3\xa4'"},
  };
  for (const auto& [hex, message] : cases) {
    auto decoded = DecodeHex(hex);
    ASSERT_FALSE(decoded.has_value()) << hex;
    EXPECT_EQ(decoded.error().Message(), message) << hex;
  }
}

TEST(CodePointText, ShowsOnlyPrintableCharacters) {
  // Each unprintable range is met at its edges beside a printable neighbour: 0x1F/0x20, 0x7E/0x7F,
  // 0xA0/0xA1. Also 0x85 inside the C1 range and the lone 0xAD.
  const std::pair<unsigned char, std::string_view> cases[] = {
      {0x00, "U+0000"},     {0x1F, "U+001F"},
      {0x20, "U+0020 ' '"}, {0x7E, "U+007E '~'"},
      {0x7F, "U+007F"},     {0x85, "U+0085"},
      {0xA0, "U+00A0"},     {0xA1, "U+00A1 '\xc2\xa1'"},
      {0xAD, "U+00AD"},     {0xFF, "U+00FF '\xc3\xbf'"},
  };
  for (const auto& [byte, text] : cases) {
    EXPECT_EQ(CodePointText(byte), text) << int(byte);
  }
}

TEST(HexValue, ReadsDigitsOfEitherCaseAndNothingElse) {
  const std::string digits = "0123456789abcdefABCDEF";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // For the first 16 digits the index is the value; the upper-case A to F sit at indexes 16 to
    // 21, six past their values 10 to 15.
    EXPECT_EQ(HexValue(digits[i]), i < 16 ? int(i) : int(i) - 6) << digits[i];
  }
  for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) {
    EXPECT_EQ(HexValue(c), -1) << int(c);
  }
}

TEST(AppendHex, WritesTheLowDigitsZeroFilledInEitherCase) {
  std::string out = ">";
  AppendHex(out, 0xAB, 2);
  AppendHex(out, 0x7, 4);
  AppendHex(out, 0x1F600, 8, true);
  AppendHex(out, 0x12345, 2);  // only the low digits
  // 0xAB at 2 gives "ab", 0x7 at 4 gives "0007", 0x1F600 at 8 upper gives "0001F600", and 0x12345
  // at 2 gives "45".
  EXPECT_EQ(out, ">ab00070001F60045");
}

}  // namespace
}  // namespace kestrin
