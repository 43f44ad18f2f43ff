#include "util/clock.h"

namespace kestrin {

namespace {

// The real-time clock's seconds through clock_gettime, which the steady clock
// reads too: time(3) would be one more library function a run binds. The
// coarse clock is the one time(3) reads and the one the kernel stamps files
// with, so a file's time is never past the run's.
std::int64_t realSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

}  // namespace

std::int64_t SystemClock::Seconds() const { return realSeconds(); }

Clock::Steady::time_point SystemClock::Now() const { return Steady::now(); }

std::tm LocalTime(std::int64_t seconds) {
  const auto at = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&at, &local);
  return local;
}

std::tm LocalNow() { return LocalTime(realSeconds()); }

void AppendDigits(std::string& out, long long value, int width) {
  // The digits are written backwards into a buffer and appended at once: a
  // character at a time would check the string's room at every digit.
  unsigned long long v = static_cast<unsigned long long>(value);
  if (value < 0) {
    out.push_back('-');
    v = 0 - v;
  }
  char digits[24];
  char* const end = digits + sizeof digits;
  char* at = end;
  do {
    *--at = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  const auto count = static_cast<int>(end - at);
  if (count < width) out.append(static_cast<std::size_t>(width - count), '0');
  out.append(at, static_cast<std::size_t>(count));
}

}  // namespace kestrin
