#include "alarm.h"

#include <gtest/gtest.h>

#include <string>

#include "util/fake_clock.h"

namespace kestrin {
namespace {

// Entries go nowhere: the log is not opened.
testing::FakeClock clock;
logging::Log log(clock);

TEST(HexToStr, DecodesAfterRemovingBlanksOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"48 65 6C 6C 6F", "Hello"},
      {"48656c6c6f", "Hello"},
      {"48 65 6c6C 6f", "Hello"},
      {"", ""},
      {"   ", ""},
      {"00 41", std::string_view("\0A", 2)},
  };
  for (const auto& [text, decoded] : cases) {
    const HexText got = HexToStr(log, text);
    EXPECT_EQ(got.text, decoded) << text;
    EXPECT_FALSE(got.error) << text;
  }
}

// A text that fails to decode comes back as passed, blanks kept, with the
// decoder's error; tabs and line breaks are no blanks.
TEST(HexToStr, GivesTheTextAsPassedOnFailure) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"486", "hex: odd length hex string"},
      {"48 6", "hex: odd length hex string"},
      {"4g", "hex: invalid byte: U+0067 'g'"},
      {"0x48", "hex: invalid byte: U+0078 'x'"},
      {"48\t65", "hex: invalid byte: U+0009"},
      {"48\n65", "hex: invalid byte: U+000A"},
      {"\xe4\xb8\xad", "hex: invalid byte: U+00E4 '\xc3\xa4'"},
  };
  for (const auto& [text, message] : cases) {
    const HexText got = HexToStr(log, text);
    EXPECT_EQ(got.text, text);
    ASSERT_TRUE(got.error) << text;
    EXPECT_EQ(got.error->Message(), message);
  }
}

}  // namespace
}  // namespace kestrin
