#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrin::utf8 {
namespace {

TEST(DecodeRune, TakesValidSequencesAndRefusesTheRestByteByByte) {
  struct Case {
    std::string_view text;
    char32_t value;
    std::size_t width;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9x", 0xE9, 2},              // é
      {"\xE4\xB8\xAD", 0x4E2D, 3},         // 中
      {"\xF0\x9F\x98\x80", 0x1F600, 4},    // emoji
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},   // the last code point
      {"\xEF\xBF\xBD", RuneError, 3},      // U+FFFD itself, valid
      {"\x80", RuneError, 1},              // stray continuation byte
      {"\xC0\x80", RuneError, 1},          // overlong NUL
      {"\xC1\xBF", RuneError, 1},          // overlong
      {"\xE0\x9F\xBF", RuneError, 1},      // overlong three-byte form
      {"\xED\xA0\x80", RuneError, 1},      // surrogate U+D800
      {"\xF0\x8F\xBF\xBF", RuneError, 1},  // overlong four-byte form
      {"\xF4\x90\x80\x80", RuneError, 1},  // past U+10FFFF
      {"\xF5\x80\x80\x80", RuneError, 1},  // lead byte that starts nothing
      {"\xE4\xB8", RuneError, 1},          // cut short
      {"\xE4\x41\x41", RuneError, 1},      // continuation missing
  };
  for (const Case& c : cases) {
    const Rune r = DecodeRune(c.text);
    EXPECT_EQ(r.value, c.value) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(r.width, c.width) << testing::PrintToString(std::string(c.text));
  }
}

TEST(DecodeLastRune, FindsTheStartOfTheLastSequence) {
  EXPECT_EQ(DecodeLastRune("a\xE4\xB8\xAD").value, 0x4E2Du);
  EXPECT_EQ(DecodeLastRune("a\xE4\xB8\xAD").width, 3u);
  // A sequence cut at its end, and continuation bytes with no lead.
  EXPECT_EQ(DecodeLastRune("a\xE4\xB8").value, RuneError);
  EXPECT_EQ(DecodeLastRune("a\xE4\xB8").width, 1u);
  EXPECT_EQ(DecodeLastRune("\x80\x80\x80\x80\x80").width, 1u);
}

TEST(AppendRune, WritesWhatDecodeRuneReadsBack) {
  for (const char32_t c :
       {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
        char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out = "x";
    AppendRune(out, c);
    const Rune r = DecodeRune(std::string_view(out).substr(1));
    EXPECT_EQ(r.value, c);
    EXPECT_EQ(r.width, out.size() - 1);
  }
}

TEST(RuneCount, CountsEachInvalidByteAsOne) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("a\xE4\xB8\xAD"
                      "b"),
            3u);
  EXPECT_EQ(RuneCount("\xE4\xB8"), 2u);
}

TEST(TrimSpace, DropsUnicodeWhiteSpaceOnlyAtTheEnds) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\f x y \xC2\xA0\xE3\x80\x80"), "x y");  // NBSP, U+3000
  EXPECT_EQ(TrimLeftSpace("\xC2\x85 x "), "x ");                        // U+0085
  EXPECT_EQ(TrimRightSpace(" x\xE2\x80\xA8"), " x");                    // U+2028
  EXPECT_EQ(TrimSpace(" \t "), "");
  // Neither a zero-width space nor an invalid byte is white space.
  EXPECT_EQ(TrimSpace("\xE2\x80\x8Bx\x80"), "\xE2\x80\x8Bx\x80");
}

TEST(TrimFunc, DropsOnlyWhatTheTestTakes) {
  EXPECT_EQ(TrimFunc(" \t a\t b \t", IsBlank), "a\t b");
  // A blank-or-tab trim leaves other white space, as host lists are read.
  EXPECT_EQ(TrimFunc("\r a\xC2\xA0", IsBlank), "\r a\xC2\xA0");
  EXPECT_EQ(TrimFunc("\t\t", IsBlank), "");
  EXPECT_EQ(TrimFunc("xxaxx", [](char32_t c) { return c == 'x'; }), "a");
}

}  // namespace
}  // namespace kestrin::utf8
