#include "util/quote.h"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(Quote, Texts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Bytes that are not UTF-8: stray, truncated, overlong, surrogate, past U+10FFFF.
      {"\xff\x80", R"("\xff\x80")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Printable characters beyond ASCII stay as they are.
      {"é中文ß", "\"é中文ß\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is a symbol
      {"\U0001F600", "\"\U0001F600\""},
      {"\U00031350", "\"\U00031350\""},  // CJK extension H, new in Unicode 15
      {"\U0001E4D0", "\"\U0001E4D0\""},  // Nag Mundari, new in Unicode 15
      // Other characters that are not printable.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u0378", R"("\u0378")"},
      {"\u0600", R"("\u0600")"},
      {"\u200b\u2028\u2029\u3000", R"("\u200b\u2028\u2029\u3000")"},
      {"\ue000", R"("\ue000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(Quote(text), want) << want;
  }
}

TEST(Quote, PrintableBoundaries) {
  const std::pair<char32_t, bool> cases[] = {
      {0x1F, false},     {0x20, true},      {0x7E, true},    {0x7F, false},   {0x9F, false},
      {0xA0, false},     {0xA1, true},      {0xAC, true},    {0xAD, false},   {0xFF, true},
      {0x377, true},     {0x378, false},    {0x1680, false}, {0x2000, false}, {0x2010, true},
      {0xD800, false},   {0xFFFC, true},    {0xFFFE, false}, {0x1FAF8, true}, {0xE0100, true},
      {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& [c, want] : cases) {
    EXPECT_EQ(IsPrint(c), want) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace kestrin
