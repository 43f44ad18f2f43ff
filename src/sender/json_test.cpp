/*
 * Checks AppendJsonString against a named table of escapes, and checks that its one-step quoting
 * keeps existing bytes at many sizes. Checks that AppendJsonInt writes decimal all the way down to
 * INT64_MIN. Checks that ReadObjectStrings takes the named top-level strings and refuses text that
 * is not one object or that nests too deep.
 */
#include "sender/json.h"

#include <gtest/gtest.h>

#include <ostream>

namespace kestrin::sender {
namespace {

// One row of the escape table; `name` also names the generated test.
struct EscapeCase {
  const char* name;
  std::string text;
  std::string json;  // without the enclosing quotes
};

// Test names show the case, not a dump of its bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class JsonStringTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringTest, EscapesAsTheServerSideExpects) {
  // Starting from "x" shows that the string is appended to, not replaced.
  std::string out = "x";
  AppendJsonString(out, GetParam().text);
  EXPECT_EQ(out, "x\"" + GetParam().json + "\"");
}

using namespace std::string_literals;

// The last argument names each instantiated test after its case, so a failure reads as, for
// example, StrayContinuationByte.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringTest,
    ::testing::Values(
        EscapeCase{"Empty", "", ""}, EscapeCase{"Plain", "node-a 42/7", "node-a 42/7"},
        EscapeCase{"QuoteAndBackslash", R"(a"b\c)", R"(a\"b\\c)"},
        EscapeCase{"TabLineFeedReturn", "a\tb\nc\rd", R"(a\tb\nc\rd)"},
        EscapeCase{"OtherControls", "\x01\x08\x0b\x0c\x1b\x1f"s,
                   R"(\u0001\u0008\u000b\u000c\u001b\u001f)"},
        EscapeCase{"Nul", "a\0b"s, R"(a\u0000b)"},
        EscapeCase{"HtmlCharacters", "<a & b>", R"(\u003ca \u0026 b\u003e)"},
        EscapeCase{"DeleteUnchanged", "a\x7f", "a\x7f"},
        EscapeCase{"ValidNonAsciiUnchanged", "é中€😀", "é中€😀"},
        EscapeCase{"ValidReplacementCharacterUnchanged", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        EscapeCase{"LineAndParagraphSeparators", "a\u2028b\u2029c\u2027",
                   "a\\u2028b\\u2029c\u2027"},
        EscapeCase{"StrayContinuationByte", "a\x80z", R"(a\ufffdz)"},
        EscapeCase{"ByteNeverInUtf8", "\xff\xfe", R"(\ufffd\ufffd)"},
        EscapeCase{"LeadByteAtEnd", "a\xc3", R"(a\ufffd)"},
        EscapeCase{"LeadByteBeforeAscii", "\xc3(", R"(\ufffd()"},
        EscapeCase{"TruncatedThreeByteSequence", "\xe2\x82z", R"(\ufffd\ufffdz)"},
        EscapeCase{"TruncatedFourByteSequence", "\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)"},
        EscapeCase{"OverlongTwoBytes", "\xc0\x80\xc1\xbf", R"(\ufffd\ufffd\ufffd\ufffd)"},
        EscapeCase{"OverlongThreeBytes", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
        EscapeCase{"OverlongFourBytes", "\xf0\x8f\xbf\xbf", R"(\ufffd\ufffd\ufffd\ufffd)"},
        EscapeCase{"EncodedSurrogate", "\xed\xa0\x80\xed\xbf\xbf",
                   R"(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd)"},
        EscapeCase{"AboveLastCodePoint", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
        EscapeCase{"LeadByteBeyondF4", "\xf5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
        EscapeCase{"EdgesOfTheValidRanges", "\xc2\x80\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf",
                   "\xc2\x80\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf"},
        EscapeCase{"InvalidBetweenValid", "中\xa0文", "中\\ufffd文"}),
    [](const auto& param) { return std::string(param.param.name); });

// A text with nothing to escape is written in one step that may grow the
// string: what was there before stays, whatever the string's room.
TEST(JsonStringGrowthTest, KeepsWhatWasThereWhenItGrows) {
  // The prior lengths and text lengths run from empty to well past small sizes, so some appends
  // grow the string's storage and some do not, and the old bytes must survive either way.
  for (const std::size_t before : {0, 1, 13, 14, 15, 16, 29, 30, 31, 100}) {
    for (const std::size_t length : {0, 1, 2, 15, 16, 40}) {
      std::string out(before, 'p');
      const std::string text(length, 't');
      AppendJsonString(out, text);
      EXPECT_EQ(out, std::string(before, 'p') + "\"" + text + "\"")
          << before << " bytes before, " << length << " bytes of text";
    }
  }
}

TEST(JsonIntTest, WritesDecimal) {
  std::string out;
  AppendJsonInt(out, 1704449472);
  out.push_back(',');
  AppendJsonInt(out, -1);
  out.push_back(',');
  // The most negative value has no positive counterpart in int64_t, and it still comes out whole
  // at 20 characters.
  AppendJsonInt(out, INT64_MIN);
  EXPECT_EQ(out, "1704449472,-1,-9223372036854775808");
}

TEST(ReadObjectStringsTest, TakesTheNamedStringsAndSkipsTheRest) {
  static constexpr std::string_view kNames[] = {"a", "b", "c"};
  std::optional<std::string> values[3];
  ASSERT_TRUE(ReadObjectStrings(
      R"( {"x": [1, {"a": "nested"}], "a": "first", "b": 7, "a": "\u00e9\ud83d\ude00", "c": ""} )",
      kNames, values));
  EXPECT_EQ(values[0], "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_FALSE(values[1]) << "a number is no string";
  EXPECT_EQ(values[2], "");
}

TEST(ReadObjectStringsTest, RefusesWhatIsNotOneObject) {
  static constexpr std::string_view kNames[] = {"a"};
  std::optional<std::string> shallow[1];
  // 60 nested brackets stay under the depth limit, so the member after them is still read.
  EXPECT_TRUE(ReadObjectStrings(
      R"({"k": )" + std::string(60, '[') + std::string(60, ']') + R"(, "a": "x"})", kNames,
      shallow));
  EXPECT_EQ(shallow[0], "x");
  // Each of these is refused: nothing at all, an array, a second value after the object, a
  // trailing comma, an unknown escape, a number followed by junk, and 100 nested brackets, past
  // the limit.
  for (const std::string& text :
       {std::string(""), std::string("[]"), std::string(R"({"a": "x"} {})"),
        std::string(R"({"a": "x",})"), std::string(R"({"a": "\q"})"), std::string(R"({"a": 01x})"),
        R"({"k": )" + std::string(100, '[') + std::string(100, ']') + "}"}) {
    std::optional<std::string> values[1];
    EXPECT_FALSE(ReadObjectStrings(text, kNames, values)) << text;
  }
}

}  // namespace
}  // namespace kestrin::sender
