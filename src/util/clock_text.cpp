/*
 * Writes the current local time and zero-filled numbers into a string. AppendDateTime builds
 * "YYYY/MM/DD HH:MM:SS" from a std::tm through AppendDigits, one field at a time.
 */
#include "util/clock_text.h"

namespace kestrin {

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

void AppendDigits(std::string& out, long long value, int width) {
  unsigned long long v = static_cast<unsigned long long>(value);
  if (value < 0) {
    out.push_back('-');
    // Unsigned negation gives the magnitude even for the most negative long long.
    v = 0 - v;
  }
  // 24 bytes holds the 20 decimal digits of the largest unsigned 64-bit value.
  char digits[24];
  int n = 0;
  do {
    // Digits are stored least significant first and then popped in reverse. For 7 with width 2:
    // one digit is stored, one '0' is added, then '7', giving "07".
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

void AppendDateTime(std::string& out, const std::tm& local) {
  // Adding 1900LL makes the sum long long, and tm_mon is 0-based, hence + 1 below.
  AppendDigits(out, local.tm_year + 1900LL, 4);
  out.push_back('/');
  AppendDigits(out, local.tm_mon + 1, 2);
  out.push_back('/');
  AppendDigits(out, local.tm_mday, 2);
  out.push_back(' ');
  AppendDigits(out, local.tm_hour, 2);
  out.push_back(':');
  AppendDigits(out, local.tm_min, 2);
  out.push_back(':');
  AppendDigits(out, local.tm_sec, 2);
}

}  // namespace kestrin
