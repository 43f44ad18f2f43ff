#include "util/clock.h"

namespace kestrin {

std::int64_t SystemClock::Seconds() const { return static_cast<std::int64_t>(std::time(nullptr)); }

Clock::Steady::time_point SystemClock::Now() const { return Steady::now(); }

std::tm LocalTime(std::int64_t seconds) {
  const auto at = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&at, &local);
  return local;
}

std::tm LocalNow() { return LocalTime(static_cast<std::int64_t>(std::time(nullptr))); }

void AppendDigits(std::string& out, long long value, int width) {
  unsigned long long v = static_cast<unsigned long long>(value);
  if (value < 0) {
    out.push_back('-');
    v = 0 - v;
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace kestrin
