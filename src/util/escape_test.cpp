/*
 * Table tests of EscapeControls, one per kind of character it escapes or keeps. A sweep of all 256
 * byte values plus U+0085 and U+2028 checks that the output holds only printable ASCII.
 */
#include "util/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrin {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::string escaped;
};

TEST(EscapeControlsTest, WritesWhatCouldBreakALineAsEscapes) {
  const Case cases[] = {
      {"Ordinary", "processed: 1; failed: 0; total: 1; seconds spent: 0.000042",
       "processed: 1; failed: 0; total: 1; seconds spent: 0.000042"},
      {"NonAsciiUnchanged", "已处理: 1; 失败: 0 é", "已处理: 1; 失败: 0 é"},
      {"ForgedLine", "ok\n[INFO][monitor.cpp:1]2024/01/05 10:11:12 [forged]",
       "ok\\n[INFO][monitor.cpp:1]2024/01/05 10:11:12 [forged]"},
      {"Letters", "a\rb\tc", "a\\rb\\tc"},
      {"OtherControls", std::string("\x00\x01\x1b[2J\x7f", 7), "\\x00\\x01\\x1b[2J\\x7f"},
      {"Backslash", "a\\nb", "a\\\\nb"},
      {"C1AndSeparators", "\u0085\u009b\u2028\u2029", "\\u0085\\u009b\\u2028\\u2029"},
      {"InvalidBytes", "\x85\xff\xe2\x80", "\\x85\\xff\\xe2\\x80"},
      {"Empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControls(c.text), c.escaped) << c.name;
  }
}

TEST(EscapeControlsTest, NoByteOfTheResultCanEndALine) {
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  const std::string escaped = EscapeControls(every + "\u0085\u2028");
  for (const char c : escaped) {
    const auto byte = static_cast<unsigned char>(c);
    // Only bytes 0x20 to 0x7E may appear, which leaves no line feed, carriage return or other
    // control byte.
    EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << "byte " << static_cast<int>(byte);
  }
}

}  // namespace
}  // namespace kestrin
