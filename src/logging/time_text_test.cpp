/*
 * Checks AppendDateTime on hand-built tm values, both on its fixed 19-character path and on the
 * path for years past four digits or fields past two.
 */
#include "logging/time_text.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace kestrin {
namespace {

TEST(AppendDateTime, WritesFourDigitsOfYearAndTwoOfEveryOtherField) {
  struct Case {
    int year, month, day, hour, minute, second;
    char dateSeparator;
    char beforeTime;
    const char* want;
  };
  // A leap second of 60 still fits two digits and takes the common path, and year 7 is padded to
  // 0007. Year 10000, year -1 and second 123 fall outside that path and are written as wide as
  // needed, -1 as -0001.
  const Case cases[] = {
      {2024, 1, 5, 10, 11, 12, '/', ' ', "2024/01/05 10:11:12"},
      {1999, 12, 31, 23, 59, 59, '-', 'T', "1999-12-31T23:59:59"},
      {2026, 6, 30, 0, 0, 60, '/', ' ', "2026/06/30 00:00:60"},  // a leap second
      {7, 1, 1, 0, 0, 0, '/', ' ', "0007/01/01 00:00:00"},
      // Past the common range, each field as wide as it needs.
      {10000, 1, 1, 0, 0, 0, '/', ' ', "10000/01/01 00:00:00"},
      {-1, 1, 1, 0, 0, 0, '/', ' ', "-0001/01/01 00:00:00"},
      {2024, 1, 5, 10, 11, 123, '/', ' ', "2024/01/05 10:11:123"},
  };
  for (const Case& c : cases) {
    std::tm local{};
    local.tm_year = c.year - 1900;
    local.tm_mon = c.month - 1;
    local.tm_mday = c.day;
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = c.second;
    // The leading > checks that the text is appended rather than written over out.
    std::string out = ">";
    AppendDateTime(out, local, c.dateSeparator, c.beforeTime);
    EXPECT_EQ(out, std::string(">") + c.want);
  }
}

}  // namespace
}  // namespace kestrin
