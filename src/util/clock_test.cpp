/*
 * Tests AppendDigits against zero-filling, a width narrower than the number, negative values and
 * both ends of long long. It also checks LocalNow in a time zone set through TZ.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace kestrin {
namespace {

TEST(AppendDigits, FillsWithZerosToTheWidthAndNeverCuts) {
  struct Case {
    long long value;
    int width;
    const char* want;
  };
  const Case cases[] = {
      {0, 1, "0"},
      {7, 2, "07"},
      {2024, 4, "2024"},
      {12345, 2, "12345"},
      {-7, 3, "-007"},
      {0, 0, "0"},
      {9223372036854775807LL, 1, "9223372036854775807"},
      {-9223372036854775807LL - 1, 1, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    std::string out = ">";
    AppendDigits(out, c.value, c.width);
    EXPECT_EQ(out, std::string(">") + c.want) << c.value << " " << c.width;
  }
}

TEST(LocalNow, ReadsTheClockInTheZoneOfTheProcess) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved != nullptr ? saved : "";
  ::setenv("TZ", "UTC-3", 1);  // three hours east of UTC, no summer time
  ::tzset();
  const std::time_t start = std::time(nullptr);
  const std::tm local = LocalNow();
  const std::time_t end = std::time(nullptr);
  if (saved != nullptr) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  EXPECT_EQ(local.tm_gmtoff, 3 * 3600);
  std::tm copy = local;
  // timegm reads the local fields as if they were UTC. Taking away the offset turns them back into
  // the epoch seconds read, which must fall between the two time() calls.
  const std::time_t back = ::timegm(&copy) - local.tm_gmtoff;
  EXPECT_GE(back, start);
  EXPECT_LE(back, end);
}

}  // namespace
}  // namespace kestrin
