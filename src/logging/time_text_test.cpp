#include "logging/time_text.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace kestrin {
namespace {

std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  return local;
}

TEST(AppendDateTime, WritesFourDigitsOfYearAndTwoOfEveryOtherField) {
  struct Case {
    std::tm local;
    char dateSeparator;
    char beforeTime;
    const char* want;
  };
  const Case cases[] = {
      {at(2024, 1, 5, 10, 11, 12), '/', ' ', "2024/01/05 10:11:12"},
      {at(1999, 12, 31, 23, 59, 59), '-', 'T', "1999-12-31T23:59:59"},
      {at(2026, 6, 30, 0, 0, 60), '/', ' ', "2026/06/30 00:00:60"},  // a leap second
      {at(7, 1, 1, 0, 0, 0), '/', ' ', "0007/01/01 00:00:00"},
      // Past the common range, each field as wide as it needs.
      {at(10000, 1, 1, 0, 0, 0), '/', ' ', "10000/01/01 00:00:00"},
      {at(-1, 1, 1, 0, 0, 0), '/', ' ', "-0001/01/01 00:00:00"},
      {at(2024, 1, 5, 10, 11, 123), '/', ' ', "2024/01/05 10:11:123"},
  };
  for (const Case& c : cases) {
    std::string out = ">";
    AppendDateTime(out, c.local, c.dateSeparator, c.beforeTime);
    EXPECT_EQ(out, std::string(">") + c.want);
  }
}

}  // namespace
}  // namespace kestrin
